import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  connectGateway,
  disconnectGateway,
  sendWsMessage,
  startGatewayLifecycle,
  updateGatewayToken,
  handleFrame,
  gatewayUrl,
  wsStatus
} from './gateway';
import { session, user } from './auth';
import { FakeSocket, routeFetch, useTestSettings, session as makeSession } from './testing/fakes';
import { friends, friendRequests } from '../stores/friends';
import { conversations, unreadByConversation, activeConversationId, messagesByConversation } from '../stores/dms';
import { activeServer, activeServerId } from '../stores/servers';
import { messagesByRoom, getRoomMessages, getDmTypers, dmTypers } from '../stores/messages';
import { voiceState, defaultVoiceState } from '../stores/voice';

beforeEach(() => {
  useTestSettings();
  vi.useFakeTimers();
  FakeSocket.instances = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  disconnectGateway();
  session.set(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('connection', () => {
  it('builds the URL from the API base with the token encoded', () => {
    expect(gatewayUrl('a+b/c')).toBe('ws://api.test/ws?token=a%2Bb%2Fc');
    (globalThis as { __JUV_SETTINGS__?: { apiBaseUrl: string } }).__JUV_SETTINGS__ = { apiBaseUrl: 'https://x.test' };
    expect(gatewayUrl('t')).toBe('wss://x.test/ws?token=t');
  });

  it('waits 1, 2, 4, 8, 16 then 30 s between failing attempts, and starts over after an open', () => {
    connectGateway('tok');
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.instances.length;
      FakeSocket.last().close();
      expect(get(wsStatus)).toBe('disconnected');
      let waited = 0;
      while (FakeSocket.instances.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
      expect(get(wsStatus)).toBe('connecting');
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);

    FakeSocket.last().open();
    expect(get(wsStatus)).toBe('connected');
    const before = FakeSocket.instances.length;
    FakeSocket.last().close();
    vi.advanceTimersByTime(999);
    expect(FakeSocket.instances.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.instances.length).toBe(before + 1);
  });

  it('an error closes the socket and schedules a reconnection with the newest token', () => {
    connectGateway('old');
    updateGatewayToken('new');
    FakeSocket.last().fail();
    expect(get(wsStatus)).toBe('disconnected');
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.last().url).toContain('token=new');
  });

  it('after disconnect the old socket closing schedules nothing', () => {
    connectGateway('tok');
    const ws = FakeSocket.last();
    ws.open();
    disconnectGateway();
    expect(ws.readyState).toBe(3);
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.instances).toHaveLength(1);
    expect(get(wsStatus)).toBe('disconnected');
  });

  it('pings every 25 s only while open; sends while connecting are dropped with a warning', () => {
    connectGateway('tok');
    const ws = FakeSocket.last();
    sendWsMessage({ type: 'typing_start', conversationId: 'c1' });
    expect(console.warn).toHaveBeenCalledWith('[Juv WS] sendWsMessage called but ws not open, readyState:', 0);
    vi.advanceTimersByTime(60_000);
    expect(ws.sent).toEqual([]);
    ws.open();
    vi.advanceTimersByTime(50_000);
    sendWsMessage({ type: 'typing_stop', conversationId: 'c1' });
    expect(ws.sent).toEqual([{ type: 'ping' }, { type: 'ping' }, { type: 'typing_stop', conversationId: 'c1' }]);
    ws.readyState = 2;
    vi.advanceTimersByTime(25_000);
    expect(ws.sent).toHaveLength(3);
  });
});

describe('lifecycle controller', () => {
  it('connects on the first token, keeps the socket on refresh, disconnects when the session ends', () => {
    const stop = startGatewayLifecycle();
    expect(FakeSocket.instances).toHaveLength(0);
    session.set(makeSession('u1', 'a') as never);
    session.set(makeSession('u1', 'b') as never);
    expect(FakeSocket.instances).toHaveLength(1);
    FakeSocket.last().close();
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.last().url).toContain('token=b');
    session.set(null);
    expect(get(wsStatus)).toBe('disconnected');
    session.set(makeSession('u1', 'c') as never);
    expect(FakeSocket.last().url).toContain('token=c');
    stop();
    expect(get(wsStatus)).toBe('disconnected');
  });

  it('becoming visible during a back-off wait connects at once and cancels the scheduled attempt', () => {
    const stop = startGatewayLifecycle();
    session.set(makeSession('u1', 'a') as never);
    for (let i = 0; i < 6; i++) {
      FakeSocket.last().close();
      vi.advanceTimersByTime(30_000);
    }
    FakeSocket.last().close();
    const count = FakeSocket.instances.length;
    vi.advanceTimersByTime(10_000);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(FakeSocket.instances.length).toBe(count + 1);
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.instances.length).toBe(count + 1);
    stop();
  });
});

describe('dispatch', () => {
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

  it('logs every type but pong, and survives malformed frames', () => {
    handleFrame(JSON.stringify({ type: 'pong' }));
    expect(console.debug).not.toHaveBeenCalled();
    handleFrame(JSON.stringify({ type: 'mystery', x: 1 }));
    expect(console.debug).toHaveBeenCalledWith('[Juv WS] received:', 'mystery', '', { type: 'mystery', x: 1 });
    handleFrame('{not json');
    handleFrame('null');
    expect(console.error).toHaveBeenCalledWith('[Juv WS] Failed to parse WS message:', expect.any(Error), '{not json');
    handleFrame(JSON.stringify({ type: 'error', message: 'boom' }));
    expect(console.error).toHaveBeenCalledWith('WS server error:', 'boom');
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
