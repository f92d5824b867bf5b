// The reducer of live events, fed the way the interface is: frames through the gateway's and the
// channels' decoders onto the event bus, from there into the stores.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { applyLiveEvent } from './live';
import { onLiveEvent, deliverLiveEvents, decodeBroadcast } from '../core/live';
import { handleFrame } from '../core/gateway';
import { subscribeRoomChannel, unsubscribeServerChannel } from '../core/channels';
import { session, setSupabaseClient, user } from '../core/auth';
import { fakeSupabase, routeFetch, useTestSettings, session as makeSession } from '../core/testing/fakes';
import { friends, friendRequests, blocks } from './friends';
import { conversations, unreadByConversation, activeConversationId, messagesByConversation, loadConversations } from './dms';
import { activeServer, activeServerId, servers, serverNotice, leaveServer, type ServerDetail } from './servers';
import { deferred } from '../core/testing/fakes';
import { messagesByRoom, getRoomMessages, getDmTypers, dmTypers, getRoomTypers, roomTypers, sendRoomMessage, openRoom } from './messages';
import { voiceState, defaultVoiceState } from './voice';

let off: () => void;
let sb: ReturnType<typeof fakeSupabase>;

beforeEach(() => {
  useTestSettings();
  off = onLiveEvent(applyLiveEvent);
  sb = fakeSupabase();
  setSupabaseClient(sb as never);
  session.set(makeSession('me', 'tok') as never);
  for (const level of ['debug', 'log', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  off();
  unsubscribeServerChannel();
  session.set(null);
  vi.unstubAllGlobals();
});

describe('gateway frames', () => {
  const me = { id: 'me', username: 'me', displayName: null, avatarUrl: null, status: 'online', createdAt: '' };
  const friend = (id: string, status = 'offline') => ({ id: 'f-' + id, friendshipId: 'fs-' + id, user: { ...me, id, status } });
  const dm = (id: string, conversationId: string, userId: string) => ({
    id, conversationId, userId, username: userId, displayName: null, avatarUrl: null, content: 'hi', createdAt: 't', editedAt: null
  });

  beforeEach(() => {
    user.set(me as never);
    friends.set([friend('a'), friend('b')] as never);
    activeServerId.set('s1');
    activeServer.set({
      id: 's1', name: 'S', iconUrl: null, myRole: 'member', memberCount: 1,
      members: [{ userId: 'a', username: 'a', displayName: null, avatarUrl: null, role: 'member', status: 'offline', joinedAt: '' }],
      rooms: [{ id: 'r1', serverId: 's1', name: 'R', createdBy: 'x', maxParticipants: null, createdAt: '', participants: [] }]
    });
    conversations.set([]);
    unreadByConversation.set({});
    messagesByConversation.set({});
    activeConversationId.set(null);
    messagesByRoom.set({});
    voiceState.set({ ...defaultVoiceState(), connected: true, roomId: 'v1' });
  });

  it('a reconnect that could not resume loads again what is shown', async () => {
    openRoom.set({ serverId: 's1', roomId: 'r1' });
    activeConversationId.set('c1');
    const calls = routeFetch({});
    applyLiveEvent({ type: 'resync' });
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => `${c.method} ${c.path}`).sort()).toEqual(
      [
        'GET /servers/me',
        'GET /servers/s1',
        'GET /friends',
        'GET /friends/requests',
        'GET /friends/blocks',
        'GET /dms',
        'GET /servers/s1/rooms/r1/messages?limit=100&cursor=',
        'GET /dms/c1/messages?limit=100&cursor='
      ].sort()
    );
    openRoom.set(null);
  });

  it('user_status_changed updates friend and member; for another server only the friend', () => {
    handleFrame(JSON.stringify({ type: 'user_status_changed', serverId: 's1', userId: 'a', status: 'idle' }));
    expect(get(friends)[0].user.status).toBe('idle');
    expect(get(activeServer)!.members[0].status).toBe('idle');
    handleFrame(JSON.stringify({ type: 'user_status_changed', serverId: 's2', userId: 'a', status: 'in-game' }));
    expect(get(friends)[0].user.status).toBe('in-game');
    expect(get(activeServer)!.members[0].status).toBe('idle');
    handleFrame(JSON.stringify({ type: 'friend_online', userId: 'b' }));
    expect(get(friends)[1].user.status).toBe('online');
    handleFrame(JSON.stringify({ type: 'server_member_statuses', serverId: 's1', members: [{ userId: 'a', status: 'online' }] }));
    expect(get(activeServer)!.members[0].status).toBe('online');
  });

  it('counts a DM as unread unless it is my own or for the open conversation', () => {
    handleFrame(JSON.stringify({ type: 'dm_message', message: dm('m1', 'c1', 'a') }));
    handleFrame(JSON.stringify({ type: 'dm_message', message: dm('m2', 'c1', 'me') }));
    activeConversationId.set('c2');
    handleFrame(JSON.stringify({ type: 'dm_message', message: dm('m3', 'c2', 'a') }));
    expect(get(unreadByConversation)).toEqual({ c1: 1 });
    expect(get(messagesByConversation).c1.map((m) => m.id)).toEqual(['m1', 'm2']);
  });

  it('applies voice events only for the voice room; server-event joins still reach the room list', () => {
    const participant = { userId: 'p', username: 'p', displayName: null, isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: 't' };
    handleFrame(JSON.stringify({ type: 'voice_room_user_joined', roomId: 'r1', participant }));
    expect(get(voiceState).participants).toEqual([]);
    handleFrame(JSON.stringify({ type: 'voice_room_user_joined', roomId: 'v1', participant }));
    handleFrame(JSON.stringify({ type: 'voice_room_user_speaking', roomId: 'v1', userId: 'p', speaking: true }));
    expect(get(voiceState).participants).toEqual([{ ...participant, isSpeaking: true }]);

    handleFrame(JSON.stringify({ type: 'server_event', event: 'voice_room_user_joined', payload: { server_id: 's1', room_id: 'r1', user_id: 'q', username: 'Q', avatar_url: 'https://x' } }));
    const joined = get(activeServer)!.rooms[0].participants;
    expect(joined).toHaveLength(1);
    expect(joined[0]).toMatchObject({ userId: 'q', username: 'Q', displayName: null, isMuted: false });
    expect('avatarUrl' in joined[0]).toBe(false);
    expect(get(voiceState).participants.map((p) => p.userId)).toEqual(['p']);

    handleFrame(JSON.stringify({ type: 'server_event', event: 'voice_room_user_left', payload: { serverId: 's1', roomId: 'r1', userId: 'q' } }));
    expect(get(activeServer)!.rooms[0].participants).toEqual([]);
  });

  it('maps room messages from snake_case (winning over camelCase) and ignores partial deletes', () => {
    handleFrame(JSON.stringify({
      type: 'server_event', event: 'room_message',
      payload: { id: 7, room_id: 'r1', roomId: 'wrong', user_id: 'a', username: 'A', content: 'x', created_at: 'T', edited_at: 5 }
    }));
    expect(getRoomMessages('r1')).toEqual([
      { id: '7', roomId: 'r1', userId: 'a', username: 'A', displayName: null, avatarUrl: null, content: 'x', createdAt: 'T', editedAt: null }
    ]);
    handleFrame(JSON.stringify({ type: 'server_event', event: 'room_message_deleted', payload: { room_id: 'r1' } }));
    handleFrame(JSON.stringify({ type: 'server_event', event: 'room_message_deleted', payload: 'garbage' }));
    expect(getRoomMessages('r1')).toHaveLength(1);
    handleFrame(JSON.stringify({ type: 'server_event', event: 'room_message_deleted', payload: { roomId: 'r1', messageId: '7' } }));
    expect(getRoomMessages('r1')).toHaveLength(0);
  });

  it('takes away a server the user lost, says why, and stays quiet about their own leaving', async () => {
    const gateway = (frame: object) => () => handleFrame(JSON.stringify(frame));
    const cases: [() => void, string][] = [
      [gateway({ type: 'server_member_left', serverId: 's1', userId: 'me' }), 'You were removed from "S".'],
      [gateway({ type: 'server_deleted', serverId: 's1' }), 'The server "S" was deleted.'],
      [() => deliverLiveEvents(decodeBroadcast('server_member_left', { server_id: 's1', user_id: 'me' })), 'You were removed from "S".']
    ];
    for (const [arrive, notice] of cases) {
      servers.set([{ id: 's1', name: 'S', iconUrl: null }, { id: 's2', name: 'T', iconUrl: null }]);
      activeServerId.set('s1');
      activeServer.set({ ...(get(activeServer) ?? {}), id: 's1', name: 'S' } as ServerDetail);
      serverNotice.set(null);
      arrive();
      expect(get(servers).map((s) => s.id)).toEqual(['s2']);
      expect([get(activeServerId), get(activeServer)]).toEqual([null, null]);
      expect(get(serverNotice)).toEqual({ serverId: 's1', text: notice });
    }

    // Another member leaving changes the member list only.
    servers.set([{ id: 's1', name: 'S', iconUrl: null }]);
    serverNotice.set(null);
    activeServerId.set('s1');
    activeServer.set({ id: 's1', name: 'S', iconUrl: null, myRole: 'member', memberCount: 1, rooms: [], members: [{ userId: 'a' }] } as never);
    handleFrame(JSON.stringify({ type: 'server_member_left', serverId: 's1', userId: 'a' }));
    expect(get(activeServer)!.members).toEqual([]);
    expect(get(servers)).toHaveLength(1);

    // The user's own leave: the live event may beat the reply; no notice either way.
    const reply = deferred<{ status: number }>();
    routeFetch({ 'DELETE /servers/s1/leave': () => reply.promise });
    const leaving = leaveServer('s1');
    handleFrame(JSON.stringify({ type: 'server_member_left', serverId: 's1', userId: 'me' }));
    reply.resolve({ status: 204 });
    await leaving;
    expect(get(servers)).toEqual([]);
    expect(get(serverNotice)).toBeNull();
  });

  it("does not show a blocked user's typing", () => {
    blocks.set([{ userId: 'a', user: null, createdAt: '' }]);
    deliverLiveEvents(decodeBroadcast('typing', { room_id: 'r1', user_id: 'a', display_name: 'A' }));
    deliverLiveEvents(decodeBroadcast('typing', { room_id: 'r1', user_id: 'b', display_name: 'B' }));
    expect(getRoomTypers('r1')).toEqual(['B']);
    blocks.set([]);
  });

  it('keeps read state with the backend: its counts, marks from live messages, reading here and elsewhere', async () => {
    const paths = () => calls.map((c) => `${c.method} ${c.path}`);
    const sent = async (call: string) => {
      for (let i = 0; i < 200 && !paths().includes(call); i++) await new Promise((r) => setTimeout(r, 10));
      return paths();
    };
    const calls = routeFetch({
      'GET /dms': { body: [{ id: 'c1', unreadCount: 4 }, { id: 'c2', unreadCount: 2 }] },
      'POST /dms/c2/read': { status: 204 },
      'POST /servers/s1/rooms/r1/read': { status: 204 }
    });
    activeConversationId.set('c2');
    await loadConversations();
    expect(get(unreadByConversation)).toEqual({ c1: 4, c2: 0 });

    // A DM in the open conversation is read on the backend too; another client's read clears c1.
    handleFrame(JSON.stringify({ type: 'dm_message', message: dm('d1', 'c2', 'a') }));
    expect(await sent('POST /dms/c2/read')).toContain('POST /dms/c2/read');
    handleFrame(JSON.stringify({ type: 'read_state_updated', conversationId: 'c1' }));
    expect(get(unreadByConversation)).toEqual({ c1: 0, c2: 0 });

    // Rooms: another member's message in a room not open marks the room and its server.
    servers.set([{ id: 's1', name: 'S', iconUrl: null }]);
    const roomMessage = (id: string, userId: string) => ({
      type: 'server_event', event: 'room_message',
      payload: { id, room_id: 'r1', server_id: 's1', user_id: userId, username: userId, content: 'x', created_at: 't' }
    });
    handleFrame(JSON.stringify(roomMessage('rm1', 'me')));
    expect(get(activeServer)!.rooms[0].unread).toBeFalsy();
    handleFrame(JSON.stringify(roomMessage('rm2', 'a')));
    expect([get(activeServer)!.rooms[0].unread, get(servers)[0].hasUnread]).toEqual([true, true]);
    // Messages that mention the user count on the room and the server; reading clears both.
    const mention = (id: string) => ({ ...roomMessage(id, 'a'), payload: { ...roomMessage(id, 'a').payload, content: '<@me>', mentions: ['me'] } });
    handleFrame(JSON.stringify(mention('rm4')));
    handleFrame(JSON.stringify(mention('rm5')));
    handleFrame(JSON.stringify(mention('rm5'))); // the same message again, by another transport
    expect([get(activeServer)!.rooms[0].mentionCount, get(servers)[0].mentionCount]).toEqual([2, 2]);
    handleFrame(JSON.stringify({ type: 'read_state_updated', serverId: 's1', roomId: 'r1' }));
    expect([get(activeServer)!.rooms[0].unread, get(servers)[0].hasUnread]).toEqual([false, false]);
    expect([get(activeServer)!.rooms[0].mentionCount, get(servers)[0].mentionCount]).toEqual([0, 0]);
    // A server not being viewed gets its dot from the server the message names.
    servers.set([{ id: 's1', name: 'S', iconUrl: null }, { id: 's7', name: 'T', iconUrl: null }]);
    handleFrame(JSON.stringify({ ...roomMessage('rm9', 'a'), payload: { ...roomMessage('rm9', 'a').payload, room_id: 'r7', server_id: 's7' } }));
    expect(get(servers).map((x) => !!x.hasUnread)).toEqual([false, true]);

    // In the open room it is read at once, on the backend.
    openRoom.set({ serverId: 's1', roomId: 'r1' });
    handleFrame(JSON.stringify(roomMessage('rm3', 'a')));
    expect(get(activeServer)!.rooms[0].unread).toBeFalsy();
    expect(await sent('POST /servers/s1/rooms/r1/read')).toContain('POST /servers/s1/rooms/r1/read');
    openRoom.set(null);
  });

  it('server_updated loads the server list and the viewed server again', async () => {
    const calls = routeFetch({});
    handleFrame(JSON.stringify({ type: 'server_updated', serverId: 's1' }));
    handleFrame(JSON.stringify({ type: 'server_updated', serverId: 's9' }));
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => `${c.method} ${c.path}`).sort()).toEqual(['GET /servers/me', 'GET /servers/me', 'GET /servers/s1']);
  });

  it('ignores member and room events for a server that is not active', () => {
    const before = get(activeServer);
    handleFrame(JSON.stringify({ type: 'server_member_joined', serverId: 's2', member: { userId: 'z' } }));
    handleFrame(JSON.stringify({ type: 'server_room_deleted', serverId: 's2', roomId: 'r1' }));
    expect(get(activeServer)).toBe(before);
    handleFrame(JSON.stringify({ type: 'server_room_deleted', serverId: 's1', roomId: 'r1' }));
    expect(get(activeServer)!.rooms).toEqual([]);
  });

  it('dm_typing sets and clears the conversation typing mark', () => {
    dmTypers.set({});
    handleFrame(JSON.stringify({ type: 'dm_typing', conversationId: 'c1', userId: 'a', displayName: 'Ann', typing: true }));
    expect(getDmTypers('c1')).toEqual(['Ann']);
    handleFrame(JSON.stringify({ type: 'dm_typing', conversationId: 'c1', userId: 'a', typing: false }));
    expect(getDmTypers('c1')).toEqual([]);
  });

  it('friend request events reload the lists', async () => {
    routeFetch({ 'GET /friends/requests': { body: { incoming: [{ id: 'q1', from: {} }] } }, 'GET /friends': { body: [] } });
    handleFrame(JSON.stringify({ type: 'friend_request_accepted' }));
    await vi.waitFor(() => expect(get(friends)).toEqual([]));
    await vi.waitFor(() => expect(get(friendRequests).incoming).toHaveLength(1));
  });
});

describe('broadcast channel events', () => {
  const server = (): ServerDetail => ({
    id: 'A', name: 'A', iconUrl: null, myRole: 'member', memberCount: 1, members: [],
    rooms: ['r1', 'r2'].map((id) => ({ id, serverId: 'A', name: id, createdBy: 'x', maxParticipants: null, createdAt: 't', participants: [] }))
  });

  beforeEach(() => {
    activeServer.set(server());
    roomTypers.set({});
    voiceState.set({ ...defaultVoiceState(), connected: true, roomId: 'r1' });
    subscribeRoomChannel('A', 'r1');
  });

  it('typing works with camelCase keys and is skipped without ids', () => {
    sb.channels[1].emit('typing', { roomId: 'r1', userId: 'u2', displayName: 'Two' });
    sb.channels[1].emit('typing', { room_id: 'r1' });
    expect(getRoomTypers('r1')).toEqual(['Two']);
    sb.channels[0].emit('typing_stop', { room_id: 'r1', user_id: 'u2' });
    expect(getRoomTypers('r1')).toEqual([]);
  });

  it('a joined member gets status offline and role member by default', () => {
    sb.channels[0].emit('server_member_joined', { server_id: 'A', user_id: 42, username: 'n', joined_at: 'T' });
    expect(get(activeServer)!.members).toEqual([
      { userId: '42', username: 'n', displayName: null, avatarUrl: null, role: 'member', status: 'offline', joinedAt: 'T' }
    ]);
    expect(get(activeServer)!.memberCount).toBe(2);
  });

  it('a voice join updates the room list, and the voice list only for my voice room', () => {
    sb.channels[0].emit('voice_room_user_joined', { server_id: 'A', room_id: 'r2', user_id: 'x', username: 'X' });
    sb.channels[0].emit('voice_room_user_joined', { server_id: 'A', room_id: 'r1', user_id: 'y', username: 'Y', avatar_url: 'https://a' });
    expect(get(activeServer)!.rooms.map((r) => r.participants.map((p) => p.userId))).toEqual([['y'], ['x']]);
    expect(get(voiceState).participants).toMatchObject([{ userId: 'y', avatarUrl: 'https://a', isSpeaking: false }]);
    sb.channels[0].emit('voice_room_user_left', { server_id: 'A', room_id: 'r1', user_id: 'y' });
    expect(get(voiceState).participants).toEqual([]);
  });

  it('reactions, replies and mentions reach the room from the channel; rename, reorder and roles reach the server', () => {
    user.set({ id: 'me', username: 'me', displayName: null, avatarUrl: null, status: 'online', createdAt: '' } as never);
    messagesByRoom.set({});
    const reactions = [{ emoji: ':fire:', count: 1, userIds: ['u2'] }];
    sb.channels[1].emit('room_message', {
      id: 'm1', room_id: 'r1', user_id: 'u2', username: 'two', content: 'hi <@me>', created_at: 'T',
      reply_to: { id: 'm0', deleted: true }, mentions: ['me'], reactions: []
    });
    expect(getRoomMessages('r1')[0]).toMatchObject({ replyTo: { id: 'm0', deleted: true }, mentions: ['me'] });
    expect(getRoomMessages('r1')[0].reactions).toBeUndefined();
    sb.channels[0].emit('room_message_reactions', { server_id: 'A', room_id: 'r1', message_id: 'm1', reactions });
    expect(getRoomMessages('r1')[0].reactions).toEqual(reactions);
    handleFrame(JSON.stringify({ type: 'server_event', event: 'room_message_reactions', payload: { serverId: 'A', roomId: 'r1', messageId: 'm1', reactions: [] } }));
    expect(getRoomMessages('r1')[0].reactions).toBeUndefined();
    // A picture comes along from either transport; one whose paths are not this API's does not.
    const image = { path: '/servers/A/rooms/r1/images/m3', thumbPath: '/servers/A/rooms/r1/images/m3/thumb', contentType: 'image/png', width: 800, height: 600, thumbWidth: 400, thumbHeight: 300 };
    sb.channels[1].emit('room_message', { id: 'm3', room_id: 'r1', user_id: 'u2', username: 'two', content: '', created_at: 'T1', image });
    sb.channels[1].emit('room_message', { id: 'm4', room_id: 'r1', user_id: 'u2', username: 'two', content: '', created_at: 'T1', image: { ...image, path: 'https://elsewhere.example/x' } });
    expect(getRoomMessages('r1').find((m) => m.id === 'm3')?.image).toEqual(image);
    expect(getRoomMessages('r1').find((m) => m.id === 'm4')?.image).toBeUndefined();
    sb.channels[1].emit('room_message_deleted', { room_id: 'r1', message_id: 'm3' });
    sb.channels[1].emit('room_message_deleted', { room_id: 'r1', message_id: 'm4' });
    // A reply whose original goes says so.
    sb.channels[1].emit('room_message', { id: 'm2', room_id: 'r1', user_id: 'me', username: 'me', content: 'yo', created_at: 'T2', reply_to: { id: 'm1', content: 'hi' } });
    sb.channels[1].emit('room_message_deleted', { room_id: 'r1', message_id: 'm1' });
    expect(getRoomMessages('r1').map((m) => [m.id, m.replyTo])).toEqual([['m2', { id: 'm1', deleted: true }]]);

    activeServer.update((s) => s && { ...s, members: [{ userId: 'me', username: 'me', displayName: null, avatarUrl: null, role: 'member', status: 'idle', joinedAt: '' }] });
    sb.channels[0].emit('server_room_updated', { server_id: 'A', id: 'r2', name: 'renamed' });
    sb.channels[0].emit('server_rooms_reordered', { server_id: 'A', room_ids: ['r2', 'r1'] });
    handleFrame(JSON.stringify({ type: 'server_member_updated', serverId: 'A', member: { userId: 'me', username: 'me', role: 'owner', status: 'offline' } }));
    const s = get(activeServer)!;
    expect(s.rooms.map((r) => [r.id, r.name])).toEqual([['r2', 'renamed'], ['r1', 'r1']]);
    expect(s).toMatchObject({ myRole: 'owner', ownerId: 'me' });
    expect(s.members[0]).toMatchObject({ role: 'owner', status: 'idle' });
  });

  it('a created room is mapped with defaults and not added twice', () => {
    const created = { server_id: 'A', id: 'r3', created_by: 'u', max_participants: 5 };
    sb.channels[0].emit('server_room_created', created);
    sb.channels[1].emit('server_room_created', created);
    const rooms = get(activeServer)!.rooms;
    expect(rooms).toHaveLength(3);
    expect(rooms[2]).toMatchObject({ id: 'r3', serverId: 'A', name: '', createdBy: 'u', maxParticipants: 5, participants: [] });
    expect(typeof rooms[2].createdAt).toBe('string');
  });
});

describe('one change by every path', () => {
  it('a room message from the gateway, both channels and the REST reply is held once, as first decoded', async () => {
    activeServer.set(null);
    messagesByRoom.set({});
    subscribeRoomChannel('A', 'r1');
    const snake = { id: 'm1', room_id: 'r1', user_id: 'me', username: 'me', content: 'hi', created_at: 'T' };
    handleFrame(JSON.stringify({ type: 'server_event', event: 'room_message', payload: snake }));
    sb.channels[0].emit('room_message', snake);
    sb.channels[1].emit('room_message', { id: 'm1', roomId: 'r1', userId: 'me', username: 'me', content: 'hi', createdAt: 'T' });
    routeFetch({ 'POST /servers/A/rooms/r1/messages': { body: { ...snake, content: 'reply copy' } } });
    await sendRoomMessage('A', 'r1', 'hi');
    expect(getRoomMessages('r1')).toEqual([
      { id: 'm1', roomId: 'r1', userId: 'me', username: 'me', displayName: null, avatarUrl: null, content: 'hi', createdAt: 'T', editedAt: null }
    ]);
  });
});
