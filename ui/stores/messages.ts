// Room messages and the typing registers of rooms and conversations.
//
// Exports:
//   stores   messagesByRoom (Record<roomId, RoomMessage[]>), roomTypers, dmTypers
//            (Record<key, TypingRegister>; a register is a Map userId -> TypingEntry in the order
//            users started typing)
//   TYPING_TIMEOUT_MS (5000)
//   roomHistory (Record<roomId, HistoryState>): where each room's loaded history begins
//   openRoom ({ serverId, roomId } | null): the room whose chat is on screen
//   loadRoomMessages(serverId, roomId)                             the newest page; never raises
//   loadOlderRoomMessages(serverId, roomId)                        the page before; never raises
//   sendRoomMessage(serverId, roomId, text), editRoomMessage(serverId, roomId, messageId, text),
//   deleteRoomMessage(serverId, roomId, messageId)                 raise ApiError
//   sendRoomMessage takes an optional replyTo (a message id of the room)
//   reactToRoomMessage(serverId, roomId, messageId, emoji, on)    raises ApiError
//   setRoomReactions(roomId, messageId, reactions)                 live operation
//   addRoomMessage(m), updateRoomMessage(m), removeRoomMessage(roomId, messageId)   live operations
//                                                                  (a room keeps its newest
//                                                                  messages only: paging.keptTail)
//   keepRoomMessagesFrom(roomId, messageId | null)                 the first message the room's
//                                                                  view shows: never let go
//   getRoomMessages(roomId) -> RoomMessage[]
//   setRoomTyping(roomId, userId, displayName), clearRoomTyping(roomId, userId), getRoomTypers(roomId)
//   setDmTyping(conversationId, userId, displayName), clearDmTyping(conversationId, userId),
//   getDmTypers(conversationId)                                    -> names, "Someone" for unknown
//   types ChatMessage, RoomMessage, TypingEntry, TypingRegister
import { writable, get, type Writable } from 'svelte/store';
import { apiFetch, apiPath, apiUpload } from '../core/api';
import type { ChatMessage, Reaction, RoomMessage } from '../core/model';
import { withOriginalGone, withReactions } from './reactions';
import { firstOfEach, hasKey, withNew, withReplaced, without } from './keyed';
import { historyLoader, keptTail, sortsBefore, type HistoryState } from './paging';

export type { ChatMessage, RoomMessage };

export interface TypingEntry {
  displayName: string | null;
  timer: ReturnType<typeof setTimeout>;
}

export type TypingRegister = Map<string, TypingEntry>;

export const TYPING_TIMEOUT_MS = 5000;

export const messagesByRoom = writable<Record<string, RoomMessage[]>>({});
export const roomTypers = writable<Record<string, TypingRegister>>({});
export const dmTypers = writable<Record<string, TypingRegister>>({});

export const roomHistory = writable<Record<string, HistoryState>>({});
// The room whose chat is on screen (set by the room view), or null.
export const openRoom = writable<{ serverId: string; roomId: string } | null>(null);

function setRoomList(roomId: string, list: RoomMessage[]): void {
  messagesByRoom.update((map) => ({ ...map, [roomId]: list }));
}

const rooms = historyLoader({ lists: messagesByRoom, history: roomHistory, failText: '[Juv] Failed to load room messages:' });
const roomPath = (serverId: string, roomId: string) => apiPath`/servers/${serverId}/rooms/${roomId}/messages`;

export function loadRoomMessages(serverId: string, roomId: string): Promise<void> {
  return rooms.loadNewest(roomId, roomPath(serverId, roomId));
}

export function loadOlderRoomMessages(serverId: string, roomId: string): Promise<void> {
  return rooms.loadOlder(roomId, roomPath(serverId, roomId));
}

export async function sendRoomMessage(serverId: string, roomId: string, text: string, replyTo: string | null = null): Promise<void> {
  const content = text.trim();
  if (!content) return;
  const msg = await apiFetch<RoomMessage>(apiPath`/servers/${serverId}/rooms/${roomId}/messages`, {
    method: 'POST',
    body: JSON.stringify(replyTo ? { content, replyTo } : { content })
  });
  addRoomMessage(msg);
}

// Sends an image with an optional caption: the backend makes a message of it.
export async function sendRoomImage(serverId: string, roomId: string, file: Blob, caption = ''): Promise<void> {
  const q = caption.trim() ? `?caption=${encodeURIComponent(caption.trim())}` : '';
  addRoomMessage(await apiUpload<RoomMessage>(apiPath`/servers/${serverId}/rooms/${roomId}/images` + q, file));
}

// Adds (on) or takes back the user's reaction; the reply holds the message's reactions.
export async function reactToRoomMessage(serverId: string, roomId: string, messageId: string, emoji: string, on: boolean): Promise<void> {
  const r = await apiFetch<{ reactions: Reaction[] }>(
    apiPath`/servers/${serverId}/rooms/${roomId}/messages/${messageId}/reactions/${emoji}`,
    { method: on ? 'PUT' : 'DELETE' }
  );
  setRoomReactions(roomId, messageId, r.reactions);
}

export function setRoomReactions(roomId: string, messageId: string, reactions: Reaction[]): void {
  const map = get(messagesByRoom);
  const list = map[roomId];
  const m = list?.find((x) => x.id === messageId);
  if (!list || !m) return;
  const next = withReplaced(list, withReactions(m, reactions));
  if (next !== list) messagesByRoom.set({ ...map, [roomId]: next });
}

export async function editRoomMessage(serverId: string, roomId: string, messageId: string, text: string): Promise<void> {
  const content = text.trim();
  if (!content) return;
  const msg = await apiFetch<RoomMessage>(apiPath`/servers/${serverId}/rooms/${roomId}/messages/${messageId}`, {
    method: 'PATCH',
    body: JSON.stringify({ content })
  });
  updateRoomMessage(msg);
}

export async function deleteRoomMessage(serverId: string, roomId: string, messageId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/rooms/${roomId}/messages/${messageId}`, { method: 'DELETE' });
  removeRoomMessage(roomId, messageId);
}

const keptFrom = new Map<string, string>();

export function keepRoomMessagesFrom(roomId: string, messageId: string | null): void {
  if (messageId === null) keptFrom.delete(roomId);
  else keptFrom.set(roomId, messageId);
}

// Appends m to its room unless the room already holds its id (the first copy stays); a room
// grown too long lets its oldest messages go, and its history then loads them again on demand.
export function addRoomMessage(m: RoomMessage): void {
  const map = get(messagesByRoom);
  const held = map[m.roomId] ?? [];
  const added = withNew(firstOfEach(held), m, 'id', sortsBefore);
  if (added === held) return;
  const next = keptTail(added, keptFrom.get(m.roomId) ?? null);
  // The cursor held pointed before messages now gone: the way back starts from the newest page.
  if (next !== added) roomHistory.update((h) => ({ ...h, [m.roomId]: { olderCursor: null, loadingOlder: false, trimmed: true } }));
  messagesByRoom.set({ ...map, [m.roomId]: next });
}

export function updateRoomMessage(m: RoomMessage): void {
  const map = get(messagesByRoom);
  const list = map[m.roomId];
  const next = list && withReplaced(list, m);
  if (next && next !== list) messagesByRoom.set({ ...map, [m.roomId]: next });
}

export function removeRoomMessage(roomId: string, messageId: string): void {
  const list = get(messagesByRoom)[roomId];
  if (list && hasKey(list, messageId)) setRoomList(roomId, withOriginalGone(without(list, messageId), messageId));
}

export function getRoomMessages(roomId: string): RoomMessage[] {
  const list = get(messagesByRoom)[roomId];
  return list ? firstOfEach(list) : [];
}

// ---- typing registers ----

function setTyping(store: Writable<Record<string, TypingRegister>>, key: string, userId: string, displayName: string | null): void {
  const map = get(store);
  const reg = new Map(map[key] ?? []);
  const old = reg.get(userId);
  if (old) clearTimeout(old.timer);
  const timer = setTimeout(() => expire(store, key, userId, timer), TYPING_TIMEOUT_MS);
  reg.set(userId, { displayName: displayName ?? null, timer });
  store.set({ ...map, [key]: reg });
}

function expire(store: Writable<Record<string, TypingRegister>>, key: string, userId: string, timer: TypingEntry['timer']): void {
  const map = get(store);
  const reg = map[key];
  if (!reg || reg.get(userId)?.timer !== timer) return;
  const next = new Map(reg);
  next.delete(userId);
  store.set({ ...map, [key]: next });
}

function clearTyping(store: Writable<Record<string, TypingRegister>>, key: string, userId: string): void {
  const map = get(store);
  const entry = map[key]?.get(userId);
  if (!entry) return;
  clearTimeout(entry.timer);
  const next = new Map(map[key]);
  next.delete(userId);
  store.set({ ...map, [key]: next });
}

function typers(store: Writable<Record<string, TypingRegister>>, key: string): string[] {
  const reg = get(store)[key];
  if (!reg) return [];
  return [...reg.values()].map((e) => e.displayName || 'Someone');
}

export const setRoomTyping = (roomId: string, userId: string, displayName: string | null) =>
  setTyping(roomTypers, roomId, userId, displayName);
export const clearRoomTyping = (roomId: string, userId: string) => clearTyping(roomTypers, roomId, userId);
export const getRoomTypers = (roomId: string) => typers(roomTypers, roomId);
export const setDmTyping = (conversationId: string, userId: string, displayName: string | null) =>
  setTyping(dmTypers, conversationId, userId, displayName);
export const clearDmTyping = (conversationId: string, userId: string) => clearTyping(dmTypers, conversationId, userId);
export const getDmTypers = (conversationId: string) => typers(dmTypers, conversationId);
