import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  servers,
  activeServer,
  activeServerId,
  loadServer,
  loadMyServers,
  updateServer,
  deleteServer,
  leaveServer,
  joinServer,
  createRoom,
  createServer,
  addRoom,
  addServerMember,
  removeServerMember,
  setRoomParticipant,
  updateMemberStatus,
  getLastRoom,
  setLastRoom,
  resetLastRoomCache,
  LAST_ROOM_KEY,
  type ServerDetail
} from './servers';
import { routeFetch, deferred, useTestSettings } from '../core/testing/fakes';
import { user } from '../core/auth';
import { recall, remember } from '../core/last-session';

const detail = (id: string, extra: Partial<ServerDetail> = {}): ServerDetail => ({
  id, name: id.toUpperCase(), iconUrl: 'https://i/' + id, myRole: 'owner', rooms: [], members: [], memberCount: 0, ...extra
});
const member = (userId: string, status = 'online') => ({
  userId, username: userId, displayName: null, avatarUrl: null, role: 'member', status, joinedAt: 't'
});
const room = (id: string) => ({ id, serverId: 's1', name: id, createdBy: 'u', maxParticipants: null, createdAt: 't', participants: [] });

beforeEach(() => {
  useTestSettings();
  servers.set([]);
  activeServerId.set(null);
  activeServer.set(null);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('REST operations', () => {
  it.each([
    ['A then B, replies in order', ['a', 'b']],
    ['A then B, replies reversed', ['b', 'a']]
  ])('overlapping loadServer: %s ends on B', async (_n, order) => {
    const replies = { a: deferred<{ body: ServerDetail }>(), b: deferred<{ body: ServerDetail }>() };
    routeFetch({ 'GET /servers/a': () => replies.a.promise, 'GET /servers/b': () => replies.b.promise });
    const loads = [loadServer('a'), loadServer('b')];
    expect(get(activeServerId)).toBe('b');
    for (const k of order) replies[k as 'a' | 'b'].resolve({ body: detail(k) });
    await Promise.all(loads);
    expect(get(activeServer)?.id).toBe('b');
  });

  it('a failed load of the viewed server clears it; a failed list load keeps the list', async () => {
    activeServer.set(detail('a'));
    servers.set([{ id: 'a', name: 'A', iconUrl: null }]);
    routeFetch({ 'GET /servers/a': { status: 500 }, 'GET /servers/me': { status: 500 } });
    await loadServer('a');
    await loadMyServers();
    expect(get(activeServer)).toBeNull();
    expect(get(servers)).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith('Failed to load server:', expect.anything());
  });

  it("shows the user's last list until the first answer, and keeps each answer for the next start", async () => {
    const last = [{ id: 'a', name: 'A', iconUrl: null }];
    const now = [{ id: 'b', name: 'B', iconUrl: null }];
    user.set({ id: 'u1', username: 'u1', displayName: null, avatarUrl: null, status: 'online', createdAt: 't' });
    remember('servers', 'u1', last);
    const reply = deferred<{ body: unknown }>();
    routeFetch({ 'GET /servers/me': () => reply.promise });
    const loading = loadMyServers();
    expect(get(servers)).toEqual(last);
    reply.resolve({ body: now });
    await loading;
    expect([get(servers), recall('servers', 'u1')]).toEqual([now, now]);

    // Another user starts with nothing of it.
    servers.set([]);
    user.set({ id: 'u2', username: 'u2', displayName: null, avatarUrl: null, status: 'online', createdAt: 't' });
    routeFetch({ 'GET /servers/me': () => new Promise(() => {}) });
    void loadMyServers();
    expect(get(servers)).toEqual([]);
    user.set(null);
  });

  it('updateServer merges the reply into both the list entry and the viewed server', async () => {
    servers.set([{ id: 's1', name: 'Old', iconUrl: 'https://i/1', extra: 1 }, { id: 's2', name: 'Two', iconUrl: null }]);
    activeServer.set(detail('s1', { rooms: [room('r1')] }));
    const calls = routeFetch({ 'PATCH /servers/s1': { body: { id: 's1', iconUrl: null } } });
    const merged = await updateServer('s1', { iconUrl: null });
    expect(calls[0].body).toEqual({ iconUrl: null });
    expect(merged).toEqual({ id: 's1', name: 'Old', iconUrl: null, extra: 1 });
    expect(get(activeServer)).toMatchObject({ iconUrl: null, rooms: [room('r1')] });
  });

  it('deleting or leaving clears the viewed server only when it is the one', async () => {
    servers.set([{ id: 's1', name: '1', iconUrl: null }, { id: 's2', name: '2', iconUrl: null }]);
    activeServerId.set('s1');
    activeServer.set(detail('s1'));
    routeFetch({ 'DELETE /servers/s2': { status: 204 }, 'DELETE /servers/s1/leave': { status: 204 } });
    await deleteServer('s2');
    expect(get(activeServer)?.id).toBe('s1');
    await leaveServer('s1');
    expect([get(servers), get(activeServerId), get(activeServer)]).toEqual([[], null, null]);
  });

  it('joinServer sends the code as one encoded segment without a body', async () => {
    const calls = routeFetch({ 'POST /servers/join/ab%2F..%2Fc': { body: { id: 's9', name: 'Nine', iconUrl: null } } });
    await joinServer('ab/../c');
    expect(calls[0].headers['Content-Type']).toBeUndefined();
    expect(get(servers).map((s) => s.id)).toEqual(['s9']);
  });

  it('a room, server or joined server that arrives live before the reply is held once', async () => {
    activeServer.set(detail('s1'));
    routeFetch({
      'POST /servers/s1/rooms': () => {
        // The gateway's copy of the new room reaches the creator first.
        addRoom('s1', room('r1'));
        return { body: room('r1') };
      },
      'POST /servers': { body: { id: 'n1', name: 'N', iconUrl: null } },
      'POST /servers/join/CODE': { body: { id: 'n1', name: 'N', iconUrl: null } }
    });
    await createRoom('s1', { name: 'r1' });
    addRoom('s1', room('r1'));
    expect(get(activeServer)!.rooms.map((r) => r.id)).toEqual(['r1']);
    await createServer('N');
    await joinServer('CODE');
    expect(get(servers).map((s) => s.id)).toEqual(['n1']);
  });
});

describe('live operations', () => {
  it('change nothing for another server or none', () => {
    addServerMember('s1', member('x'));
    activeServer.set(detail('s1'));
    const before = get(activeServer);
    addServerMember('s2', member('x'));
    addRoom('s2', room('r9'));
    updateMemberStatus('s1', 'stranger', 'idle');
    expect(get(activeServer)).toBe(before);
  });

  it('member joins replace-or-append and count every event; leaves never go below 0', () => {
    activeServer.set(detail('s1', { members: [member('a'), member('b')], memberCount: 2 }));
    addServerMember('s1', member('a', 'idle'));
    addServerMember('s1', member('a', 'offline'));
    expect(get(activeServer)!.members.map((m) => [m.userId, m.status])).toEqual([['b', 'online'], ['a', 'offline']]);
    expect(get(activeServer)!.memberCount).toBe(4);
    activeServer.update((s) => ({ ...s!, memberCount: 0 }));
    removeServerMember('s1', 'unknown');
    expect(get(activeServer)!.memberCount).toBe(0);
  });

  it('a participant who reappears moves to the end of the room list', () => {
    activeServer.set(detail('s1', { rooms: [room('r1')] }));
    const p = (userId: string) => ({ userId, username: userId, displayName: null, isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: 't' });
    setRoomParticipant('s1', 'r1', p('a'));
    setRoomParticipant('s1', 'r1', p('b'));
    setRoomParticipant('s1', 'r1', p('a'));
    setRoomParticipant('s1', 'missing', p('c'));
    expect(get(activeServer)!.rooms[0].participants.map((x) => x.userId)).toEqual(['b', 'a']);
  });
});

describe('last room per server', () => {
  beforeEach(() => {
    localStorage.clear();
    resetLastRoomCache();
  });

  it('survives a restart', () => {
    setLastRoom('s1', 'r1');
    setLastRoom('s2', 'r2');
    resetLastRoomCache();
    expect([getLastRoom('s1'), getLastRoom('s2'), getLastRoom('s3')]).toEqual(['r1', 'r2', null]);
  });

  it('a corrupt stored map reads as empty and is overwritten by the next write', () => {
    localStorage.setItem(LAST_ROOM_KEY, '{oops');
    expect(getLastRoom('s1')).toBeNull();
    setLastRoom('s1', 'r1');
    expect(JSON.parse(localStorage.getItem(LAST_ROOM_KEY)!)).toEqual({ s1: 'r1' });
  });

  it('ignores a storage that refuses writes', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    setLastRoom('s1', 'r1');
    expect(getLastRoom('s1')).toBe('r1');
  });
});
