import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { subscribeServerChannel, subscribeRoomChannel, unsubscribeServerChannel, sendRoomBroadcast, BROADCAST_EVENTS } from './realtime';
import { setSupabaseClient, session } from '../core/auth';
import { fakeSupabase, session as makeSession } from '../core/testing/fakes';
import { activeServer, type ServerDetail } from './servers';
import { getRoomTypers, roomTypers } from './messages';
import { voiceState, defaultVoiceState } from './voice';

let sb: ReturnType<typeof fakeSupabase>;
const open = () => sb.channels.filter((c) => !c.removed).map((c) => c.topic);

beforeEach(() => {
  sb = fakeSupabase();
  setSupabaseClient(sb as never);
  session.set(makeSession('me', 'tok') as never);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  unsubscribeServerChannel();
  session.set(null);
});

describe('channels', () => {
  it('opens private channels with the token, and switching servers closes the old pair first', () => {
    subscribeRoomChannel('A', 'r1');
    expect(open()).toEqual(['server:A', 'server:A:room:r1']);
    expect(sb.channels[0].opts).toEqual({ config: { private: true } });
    expect([...sb.channels[0].handlers.keys()]).toEqual([...BROADCAST_EVENTS]);
    expect(sb.realtime.setAuth).toHaveBeenCalledWith('tok');

    subscribeRoomChannel('B', 'r2');
    expect(open()).toEqual(['server:B', 'server:B:room:r2']);
    expect(sb.channels.map((c) => c.topic)).toEqual(['server:A', 'server:A:room:r1', 'server:B', 'server:B:room:r2']);
  });

  it('subscribing the same server or room again re-creates nothing', () => {
    subscribeServerChannel('A');
    subscribeRoomChannel('A', 'r1');
    subscribeServerChannel('A');
    subscribeRoomChannel('A', 'r1');
    expect(sb.channel).toHaveBeenCalledTimes(2);
  });

  it('sendRoomBroadcast goes to the room channel only, and is a no-op without one', async () => {
    sendRoomBroadcast('typing', { room_id: 'r1' });
    subscribeServerChannel('A');
    sendRoomBroadcast('typing', { room_id: 'r1' });
    expect(sb.channels[0].sent).toEqual([]);
    subscribeRoomChannel('A', 'r1');
    sb.channels[1].send = () => Promise.reject(new Error('offline'));
    expect(() => sendRoomBroadcast('typing_stop', { room_id: 'r1', user_id: 'me' })).not.toThrow();
    sb.channels[1].send = async (m) => {
      sb.channels[1].sent.push(m);
      return 'ok';
    };
    sendRoomBroadcast('typing', { room_id: 'r1', user_id: 'me', display_name: 'Me' });
    expect(sb.channels[1].sent).toEqual([{ type: 'broadcast', event: 'typing', payload: { room_id: 'r1', user_id: 'me', display_name: 'Me' } }]);
  });
});

describe('events', () => {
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
