import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { subscribeServerChannel, subscribeRoomChannel, unsubscribeServerChannel, sendRoomBroadcast } from './channels';
import { BROADCAST_EVENTS, onLiveEvent, type LiveEvent } from './live';
import { setSupabaseClient, session } from './auth';
import { fakeSupabase, session as makeSession } from './testing/fakes';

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
  it('delivers what either channel receives as decoded live events', () => {
    const seen: LiveEvent[] = [];
    const off = onLiveEvent((e) => seen.push(e));
    subscribeRoomChannel('A', 'r1');
    sb.channels[0].emit('server_room_deleted', { server_id: 'A', room_id: 'r2' });
    sb.channels[1].emit('typing_stop', { roomId: 'r1', userId: 'u2' });
    sb.channels[1].emit('typing', { room_id: 'r1' });
    off();
    sb.channels[1].emit('server_room_deleted', { server_id: 'A', room_id: 'r3' });
    expect(seen).toEqual([
      { type: 'server_room_deleted', serverId: 'A', roomId: 'r2' },
      { type: 'room_typing', roomId: 'r1', userId: 'u2', displayName: null, typing: false }
    ]);
  });
});
