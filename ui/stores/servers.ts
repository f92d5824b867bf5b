// Servers, rooms and members, and the last room opened per server.
//
// Exports:
//   stores   servers (ServerSummary[]), activeServerId (string | null), activeServer (ServerDetail | null)
//   loadMyServers(), loadServer(serverId)                         never raise (loadMyServers
//                                                                  shows the last session's list
//                                                                  until the answer: last-session)
//   createServer(name), updateServer(serverId, changes), uploadServerIcon(serverId, base64, type),
//   deleteServer(serverId), createRoom(serverId, fields), deleteRoom(serverId, roomId),
//   createInvite(serverId), inviteFriend(serverId, userId), joinServer(code), leaveServer(serverId),
//   kickMember(serverId, userId), renameRoom(serverId, roomId, name),
//   saveRoomOrder(serverId, roomIds), setMemberRole(serverId, userId, role)   raise ApiError
//   addServerMember, removeServerMember, addRoom, removeRoom, updateRoom, reorderRooms,
//   updateServerMember, setRoomParticipant, removeRoomParticipant,
//   updateMemberStatus                                             live operations (no request)
//   loseServer(serverId, why)                                      a server taken from the user
//                                                                  (deleted, or they were removed)
//   serverNotice                                                   store: why the last one went
//   noteUnreadRoom(serverId, roomId), clearRoomUnread(serverId, roomId), markRoomRead(serverId, roomId)
//                                                                  the unread marks: `unread` on a
//                                                                  room, `hasUnread` on a server
//   getLastRoom(serverId), setLastRoom(serverId, roomId)           persisted under LAST_ROOM_KEY
//   types ServerSummary, ServerDetail, Room, ServerMember, ServerInvite
import { writable, get } from 'svelte/store';
import { apiFetch, apiPath } from '../core/api';
import { recall, remember } from '../core/last-session';
import type { Room, ServerMember, VoiceParticipant } from '../core/model';
import { user } from '../core/auth';
import { withLast, withNew, without } from './keyed';
import { markReadSoon } from './read-state';
import { readSteady } from './steady';

export type { Room, ServerMember };

export interface ServerSummary {
  id: string;
  name: string;
  iconUrl: string | null;
  iconEmoji?: string;
  // Unread messages of others in its rooms that mention the user (from the backend, then live).
  mentionCount?: number;
  [key: string]: unknown;
}

export interface ServerDetail {
  id: string;
  name: string;
  iconUrl: string | null;
  myRole: string;
  rooms: Room[];
  members: ServerMember[];
  memberCount: number;
  [key: string]: unknown;
}

export interface ServerInvite {
  code: string;
  [key: string]: unknown;
}

export const LAST_ROOM_KEY = 'juv:lastRoomByServer';

export const servers = writable<ServerSummary[]>([]);
export const activeServerId = writable<string | null>(null);
export const activeServer = writable<ServerDetail | null>(null);
// Why a server was taken from the user while they used the app; the server's screen leaves it.
export const serverNotice = writable<{ serverId: string; text: string } | null>(null);
// Servers the user is deleting or leaving right now.
const departing = new Set<string>();


// Until the first answer, the list of the user's last session is shown (when there is one).
export async function loadMyServers(): Promise<void> {
  const me = get(user)?.id ?? null;
  if (get(servers).length === 0) {
    const last = recall<ServerSummary[]>('servers', me);
    if (Array.isArray(last)) servers.set(last);
  }
  try {
    const list = (await readSteady([servers], () => apiFetch<ServerSummary[] | null>('/servers/me'))) ?? [];
    servers.set(list);
    if (me && get(user)?.id === me) remember('servers', me, list);
  } catch (err) {
    console.error('Failed to load servers:', err);
  }
}

export async function loadServer(serverId: string): Promise<void> {
  activeServerId.set(serverId);
  try {
    const detail = await readSteady([activeServer], () => apiFetch<ServerDetail>(apiPath`/servers/${serverId}`));
    if (get(activeServerId) !== serverId) return;
    activeServer.set(detail);
  } catch (err) {
    if (get(activeServerId) !== serverId) return;
    console.error('Failed to load server:', err);
    activeServer.set(null);
  }
}

export async function createServer(name: string): Promise<ServerSummary> {
  const s = await apiFetch<ServerSummary>('/servers', { method: 'POST', body: JSON.stringify({ name }) });
  servers.update((list) => withNew(list, s));
  return s;
}

// Writes the fields of a reply over the server's entry in `servers` and over `activeServer`.
function mergeServer(serverId: string, fields: Record<string, unknown>): ServerSummary | undefined {
  let merged: ServerSummary | undefined;
  const list = get(servers);
  const i = list.findIndex((s) => s.id === serverId);
  if (i >= 0) {
    merged = { ...list[i], ...fields } as ServerSummary;
    servers.set(list.map((s, j) => (j === i ? merged! : s)));
  }
  const active = get(activeServer);
  if (active && active.id === serverId) activeServer.set({ ...active, ...fields } as ServerDetail);
  return merged;
}

export async function updateServer(
  serverId: string,
  changes: Record<string, unknown>
): Promise<ServerSummary | undefined> {
  const reply = await apiFetch<Record<string, unknown>>(apiPath`/servers/${serverId}`, {
    method: 'PATCH',
    body: JSON.stringify(changes)
  });
  return mergeServer(serverId, reply ?? {});
}

export async function uploadServerIcon(serverId: string, imageBase64: string, contentType: string): Promise<string> {
  const reply = await apiFetch<{ iconUrl: string }>(apiPath`/servers/${serverId}/icon`, {
    method: 'POST',
    body: JSON.stringify({ image: imageBase64, contentType })
  });
  mergeServer(serverId, { iconUrl: reply.iconUrl });
  return reply.iconUrl;
}

function forgetServer(serverId: string): void {
  servers.update((list) => list.filter((s) => s.id !== serverId));
  if (get(activeServerId) === serverId) {
    activeServerId.set(null);
    activeServer.set(null);
  }
}

// The server was deleted, or the user was removed from it (the backend's own
// "server_member_left" about them): it leaves the rail and the view, and the notice says why.
export function loseServer(serverId: string, why: 'deleted' | 'removed'): void {
  const known = get(servers).find((s) => s.id === serverId) ?? get(activeServer);
  if (!known || known.id !== serverId) return;
  forgetServer(serverId);
  // The user's own delete or leave: the live event may come before the reply, and needs no notice.
  if (departing.has(serverId)) return;
  serverNotice.set({
    serverId,
    text: why === 'deleted' ? `The server "${known.name}" was deleted.` : `You were removed from "${known.name}".`
  });
}

async function depart(serverId: string, request: () => Promise<unknown>): Promise<void> {
  departing.add(serverId);
  try {
    await request();
  } finally {
    departing.delete(serverId);
  }
  forgetServer(serverId);
}

export async function deleteServer(serverId: string): Promise<void> {
  await depart(serverId, () => apiFetch(apiPath`/servers/${serverId}`, { method: 'DELETE' }));
}

export async function leaveServer(serverId: string): Promise<void> {
  await depart(serverId, () => apiFetch(apiPath`/servers/${serverId}/leave`, { method: 'DELETE' }));
}

// Applies f to activeServer when it is the given server; f returns null for "no change".
function patchActive(serverId: string, f: (s: ServerDetail) => ServerDetail | null): void {
  const active = get(activeServer);
  if (!active || active.id !== serverId) return;
  const next = f(active);
  if (next) activeServer.set(next);
}

export async function createRoom(serverId: string, fields: Record<string, unknown>): Promise<Room> {
  const room = await apiFetch<Room>(apiPath`/servers/${serverId}/rooms`, {
    method: 'POST',
    body: JSON.stringify(fields)
  });
  // The gateway's copy of the new room often arrives before this reply: the room is held once.
  addRoom(serverId, room);
  return room;
}

export async function renameRoom(serverId: string, roomId: string, name: string): Promise<void> {
  const room = await apiFetch<Room>(apiPath`/servers/${serverId}/rooms/${roomId}`, {
    method: 'PATCH',
    body: JSON.stringify({ name })
  });
  updateRoom(serverId, room);
}

// Shows the new order at once and asks the backend to keep it; a refusal puts back the order
// the backend holds.
export async function saveRoomOrder(serverId: string, roomIds: string[]): Promise<void> {
  reorderRooms(serverId, roomIds);
  try {
    await apiFetch(apiPath`/servers/${serverId}/room-order`, { method: 'PUT', body: JSON.stringify({ roomIds }) });
  } catch (e) {
    await loadServer(serverId);
    throw e;
  }
}

// "admin" or "member"; "owner" hands the server over (the caller becomes an admin).
export async function setMemberRole(serverId: string, userId: string, role: string): Promise<void> {
  const member = await apiFetch<ServerMember>(apiPath`/servers/${serverId}/members/${userId}`, {
    method: 'PATCH',
    body: JSON.stringify({ role })
  });
  updateServerMember(serverId, member);
  if (role === 'owner') await loadServer(serverId);
}

export async function deleteRoom(serverId: string, roomId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/rooms/${roomId}`, { method: 'DELETE' });
  removeRoom(serverId, roomId);
}

// Without limits the code never expires and has no use limit.
export function createInvite(
  serverId: string,
  limits: { expiresInMinutes?: number | null; maxUses?: number | null } = {}
): Promise<ServerInvite> {
  const body: Record<string, number> = {};
  if (limits.expiresInMinutes) body.expiresInMinutes = limits.expiresInMinutes;
  if (limits.maxUses) body.maxUses = limits.maxUses;
  return apiFetch<ServerInvite>(apiPath`/servers/${serverId}/invites`, { method: 'POST', body: JSON.stringify(body) });
}

export async function inviteFriend(serverId: string, userId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/invite-friend`, { method: 'POST', body: JSON.stringify({ userId }) });
}

export async function joinServer(code: string): Promise<ServerSummary> {
  const s = await apiFetch<ServerSummary>(apiPath`/servers/join/${code}`, { method: 'POST' });
  servers.update((list) => withNew(list, s));
  serverNotice.update((n) => (n?.serverId === s.id ? null : n));
  return s;
}

export async function kickMember(serverId: string, userId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/members/${userId}`, { method: 'DELETE' });
  patchActive(serverId, (s) => ({
    ...s,
    members: without(s.members ?? [], userId, 'userId'),
    memberCount: (s.memberCount ?? 0) - 1
  }));
}

// A ban also removes the member; they cannot join again by invite until it is lifted.
export async function banMember(serverId: string, userId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/bans/${userId}`, { method: 'PUT' });
  patchActive(serverId, (s) => {
    const members = s.members ?? [];
    if (!members.some((m) => m.userId === userId)) return null;
    return { ...s, members: without(members, userId, 'userId'), memberCount: Math.max(0, (s.memberCount ?? 0) - 1) };
  });
}

export interface ServerBan {
  userId: string;
  user: { username: string; displayName: string | null; avatarUrl: string | null } | null;
  [key: string]: unknown;
}

export function listBans(serverId: string): Promise<ServerBan[]> {
  return apiFetch<ServerBan[]>(apiPath`/servers/${serverId}/bans`);
}

export async function liftBan(serverId: string, userId: string): Promise<void> {
  await apiFetch(apiPath`/servers/${serverId}/bans/${userId}`, { method: 'DELETE' });
}

// ---- live operations ----
// Lists stay idempotent by id: a member, room or participant applied twice is held once. The
// member count, though, moves with every joined or left event, a repeat too.

// The newest copy of a member replaces an older one and goes last.
export function addServerMember(serverId: string, member: ServerMember): void {
  patchActive(serverId, (s) => ({
    ...s,
    members: withLast(s.members ?? [], member, 'userId'),
    memberCount: (s.memberCount ?? 0) + 1
  }));
}

export function removeServerMember(serverId: string, userId: string): void {
  patchActive(serverId, (s) => ({
    ...s,
    members: without(s.members ?? [], userId, 'userId'),
    memberCount: Math.max(0, (s.memberCount ?? 0) - 1)
  }));
}

export function addRoom(serverId: string, room: Room): void {
  patchActive(serverId, (s) => {
    const rooms = s.rooms ?? [];
    const next = withNew(rooms, room);
    return next === rooms ? null : { ...s, rooms: next };
  });
}

export function removeRoom(serverId: string, roomId: string): void {
  patchActive(serverId, (s) => ({ ...s, rooms: without(s.rooms ?? [], roomId) }));
}

// A renamed or changed room keeps its voice participants (the event's record may carry none).
export function updateRoom(serverId: string, room: Room): void {
  patchRoom(serverId, room.id, (r) => ({ ...r, ...room, participants: r.participants ?? [] }));
}

// The rooms in the order given; rooms it does not name keep their place at the end.
export function reorderRooms(serverId: string, roomIds: string[]): void {
  patchActive(serverId, (s) => {
    const rooms = s.rooms ?? [];
    const rank = new Map(roomIds.map((id, i) => [id, i]));
    const next = [...rooms].sort((a, b) => (rank.get(a.id) ?? rooms.length) - (rank.get(b.id) ?? rooms.length));
    return next.every((r, i) => r === rooms[i]) ? null : { ...s, rooms: next };
  });
}

// A member's new role (and names); the presence shown stays the one the gateway reported.
export function updateServerMember(serverId: string, member: ServerMember): void {
  patchActive(serverId, (s) => {
    const members = s.members ?? [];
    const i = members.findIndex((m) => m.userId === member.userId);
    if (i < 0) return null;
    const myRole = member.userId === get(user)?.id ? member.role : s.myRole;
    const ownerId = member.role === 'owner' ? member.userId : s.ownerId;
    return { ...s, myRole, ownerId, members: members.map((m, j) => (j === i ? { ...m, ...member, status: m.status } : m)) };
  });
}

function patchRoom(serverId: string, roomId: string, f: (r: Room) => Room): void {
  patchActive(serverId, (s) => {
    const rooms = s.rooms ?? [];
    const i = rooms.findIndex((r) => r.id === roomId);
    if (i < 0) return null;
    return { ...s, rooms: rooms.map((r, j) => (j === i ? f(r) : r)) };
  });
}

export function setRoomParticipant(serverId: string, roomId: string, participant: VoiceParticipant): void {
  patchRoom(serverId, roomId, (r) => ({ ...r, participants: withLast(r.participants ?? [], participant, 'userId') }));
}

export function removeRoomParticipant(serverId: string, roomId: string, userId: string): void {
  patchRoom(serverId, roomId, (r) => ({ ...r, participants: without(r.participants ?? [], userId, 'userId') }));
}

export function updateMemberStatus(serverId: string, userId: string, status: string): void {
  patchActive(serverId, (s) => {
    const members = s.members ?? [];
    const i = members.findIndex((m) => m.userId === userId);
    if (i < 0) return null;
    return { ...s, members: members.map((m, j) => (j === i ? { ...m, status } : m)) };
  });
}

// ---- unread marks ----
// The backend says which rooms (`unread` in ServerDetail) and servers (`hasUnread` in the
// summaries) hold messages the user has not read; live messages add marks, reading clears them.

function setServerUnread(serverId: string, unread: boolean): void {
  const list = get(servers);
  const i = list.findIndex((s) => s.id === serverId);
  if (i < 0 || !!list[i].hasUnread === unread) return;
  servers.set(list.map((s, j) => (j === i ? { ...s, hasUnread: unread } : s)));
}

// Messages already counted as mentions: a message can arrive by more than one transport.
const countedMentions = new Set<string>();

// Another member's message arrived in a room the user is not reading (`mentionId`: the id of a
// message that mentions the user, which counts once on the room and the server).
export function noteUnreadRoom(serverId: string, roomId: string, mentionId: string | null = null): void {
  const mention = mentionId !== null && !countedMentions.has(mentionId);
  if (mention) {
    countedMentions.add(mentionId);
    if (countedMentions.size > 1000) countedMentions.delete(countedMentions.values().next().value as string);
  }
  const active = get(activeServer);
  if (active?.id === serverId && (active.rooms ?? []).some((r) => r.id === roomId && (!r.unread || mention)))
    patchRoom(serverId, roomId, (r) => ({ ...r, unread: true, mentionCount: (r.mentionCount ?? 0) + (mention ? 1 : 0) }));
  setServerUnread(serverId, true);
  if (mention) servers.update((list) => list.map((s) => (s.id === serverId ? { ...s, mentionCount: (s.mentionCount ?? 0) + 1 } : s)));
}

// The room was read (here or on another of the user's clients).
export function clearRoomUnread(serverId: string, roomId: string): void {
  const active = get(activeServer);
  if (active && active.id === serverId) {
    // Reading the open room is frequent: the stores change only when a mark goes.
    if ((active.rooms ?? []).some((r) => r.id === roomId && (r.unread || r.mentionCount)))
      patchRoom(serverId, roomId, (r) => ({ ...r, unread: false, mentionCount: 0 }));
    const rooms = get(activeServer)?.rooms ?? [];
    setServerUnread(serverId, rooms.some((r) => r.unread));
    const mentions = rooms.reduce((n, r) => n + (r.mentionCount ?? 0), 0);
    if ((get(servers).find((s) => s.id === serverId)?.mentionCount ?? 0) !== mentions)
      servers.update((list) => list.map((s) => (s.id === serverId ? { ...s, mentionCount: mentions } : s)));
  } else {
    void loadMyServers();
  }
}

export function markRoomRead(serverId: string, roomId: string): void {
  clearRoomUnread(serverId, roomId);
  markReadSoon(roomId, apiPath`/servers/${serverId}/rooms/${roomId}/read`);
}

// ---- last room per server ----

let lastRooms: Record<string, string> | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function lastRoomMap(): Record<string, string> {
  if (lastRooms) return lastRooms;
  lastRooms = {};
  try {
    const raw = storage()?.getItem(LAST_ROOM_KEY);
    if (raw) {
      const parsed = JSON.parse(raw);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) lastRooms = parsed;
    }
  } catch {
    // Missing or corrupt: start empty.
  }
  return lastRooms!;
}

export function getLastRoom(serverId: string): string | null {
  const v = lastRoomMap()[serverId];
  return typeof v === 'string' ? v : null;
}

export function setLastRoom(serverId: string, roomId: string): void {
  const map = { ...lastRoomMap(), [serverId]: roomId };
  lastRooms = map;
  try {
    storage()?.setItem(LAST_ROOM_KEY, JSON.stringify(map));
  } catch {
    // Storage full or unavailable: the in-memory map still serves this run.
  }
}

// Drops the in-memory copy so the next read loads from storage again (tests).
export function resetLastRoomCache(): void {
  lastRooms = null;
}
