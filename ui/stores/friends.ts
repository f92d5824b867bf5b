// Friends and presence.
//
// Exports:
//   stores   friends (FriendEntry[]), friendRequests ({ incoming, outgoing })
//   loadFriends(), loadFriendRequests()                  never raise; log and keep on failure
//   sendFriendRequest(username), acceptFriendRequest(id), declineFriendRequest(id),
//   cancelFriendRequest(id), removeFriend(friendshipId), blockUser(userId)
//                                                        raise ApiError; reload after success
//   blocks (BlockEntry[]), blockedUserIds (Set of user ids), loadBlocks()   never raises
//   unblockUser(userId)                                  raises ApiError; reloads after success
//   setFriendStatus(userId, status)                      live presence patch (gateway)
//   types BlockEntry, FriendEntry, FriendRequests, IncomingRequest, OutgoingRequest, RequestParty
import { writable, derived, get } from 'svelte/store';
import { apiFetch, apiPath } from '../core/api';
import type { User } from '../core/auth';
import { readSteady } from './steady';

export interface FriendEntry {
  id: string;
  friendshipId: string;
  user: User;
  [key: string]: unknown;
}

export interface RequestParty {
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  [key: string]: unknown;
}

export interface IncomingRequest {
  id: string;
  from: RequestParty;
  [key: string]: unknown;
}

export interface OutgoingRequest {
  id: string;
  to: RequestParty;
  [key: string]: unknown;
}

export interface FriendRequests {
  incoming: IncomingRequest[];
  outgoing: OutgoingRequest[];
}

export interface BlockEntry {
  userId: string;
  user: User | null;
  createdAt: string;
  [key: string]: unknown;
}

export const friends = writable<FriendEntry[]>([]);
export const blocks = writable<BlockEntry[]>([]);
// The users whose room messages and typing the viewer does not see.
export const blockedUserIds = derived(blocks, (list) => new Set(list.map((b) => b.userId)));
export const friendRequests = writable<FriendRequests>({ incoming: [], outgoing: [] });

export async function loadFriends(): Promise<void> {
  try {
    const list = await readSteady([friends], () => apiFetch<FriendEntry[] | null>('/friends'));
    friends.set(list ?? []);
  } catch (err) {
    console.error('Failed to load friends:', err);
  }
}

export async function loadFriendRequests(): Promise<void> {
  try {
    const res = await readSteady([friendRequests], () => apiFetch<Partial<FriendRequests> | null>('/friends/requests'));
    friendRequests.set({ incoming: res?.incoming ?? [], outgoing: res?.outgoing ?? [] });
  } catch (err) {
    console.error('Failed to load friend requests:', err);
  }
}

export async function sendFriendRequest(username: string): Promise<void> {
  await apiFetch('/friends/request', { method: 'POST', body: JSON.stringify({ username }) });
  await loadFriendRequests();
}

export async function acceptFriendRequest(requestId: string): Promise<void> {
  await apiFetch('/friends/accept', { method: 'POST', body: JSON.stringify({ requestId }) });
  await Promise.all([loadFriends(), loadFriendRequests()]);
}

export async function declineFriendRequest(requestId: string): Promise<void> {
  await apiFetch('/friends/decline', { method: 'POST', body: JSON.stringify({ requestId }) });
  await loadFriendRequests();
}

export async function cancelFriendRequest(requestId: string): Promise<void> {
  await apiFetch(apiPath`/friends/${requestId}`, { method: 'DELETE' });
  await loadFriendRequests();
}

export async function removeFriend(friendshipId: string): Promise<void> {
  await apiFetch(apiPath`/friends/${friendshipId}`, { method: 'DELETE' });
  await loadFriends();
}

export async function loadBlocks(): Promise<void> {
  try {
    blocks.set((await readSteady([blocks], () => apiFetch<BlockEntry[] | null>('/friends/blocks'))) ?? []);
  } catch (err) {
    console.error('Failed to load blocked users:', err);
  }
}

export async function blockUser(userId: string): Promise<void> {
  await apiFetch('/friends/block', { method: 'POST', body: JSON.stringify({ userId }) });
  await Promise.all([loadFriends(), loadBlocks()]);
}

export async function unblockUser(userId: string): Promise<void> {
  await apiFetch(apiPath`/friends/blocks/${userId}`, { method: 'DELETE' });
  await loadBlocks();
}

export function setFriendStatus(userId: string, status: string): void {
  const list = get(friends);
  let changed = false;
  const next = list.map((f) => {
    if (f.user?.id !== userId) return f;
    changed = true;
    return { ...f, user: { ...f.user, status } };
  });
  if (changed) friends.set(next);
}
