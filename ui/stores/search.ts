// Full-text search of messages the user can read, and the message to show once its room or
// conversation is open.
//
// Exports:
//   searchServer(serverId, query) -> RoomMessage[]       newest first; raise ApiError
//   searchDirectMessages(query) -> DirectMessage[]
//   jumpTo (store: the id of a message a view should bring into view when it opens, or null),
//   takeJump(id?) -> the id and clears it
import { writable, get } from 'svelte/store';
import { apiFetch, apiPath } from '../core/api';
import type { DirectMessage, RoomMessage } from '../core/model';

export function searchServer(serverId: string, query: string): Promise<RoomMessage[]> {
  return apiFetch<RoomMessage[]>(`${apiPath`/servers/${serverId}/search`}?q=${encodeURIComponent(query)}`);
}

export function searchDirectMessages(query: string): Promise<DirectMessage[]> {
  return apiFetch<DirectMessage[]>(`/dms/search?q=${encodeURIComponent(query)}`);
}

export const jumpTo = writable<string | null>(null);

export function takeJump(): string | null {
  const id = get(jumpTo);
  if (id) jumpTo.set(null);
  return id;
}
