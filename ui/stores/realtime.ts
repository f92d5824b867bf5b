// Private broadcast channels of the server and room being viewed, on the shared Supabase client.
//
// Exports:
//   subscribeServerChannel(serverId)            open "server:<id>" unless already open for it
//   unsubscribeServerChannel()                  close the server channel, then the room channel
//   subscribeRoomChannel(serverId, roomId)      ensure the server channel, then open
//                                               "server:<id>:room:<roomId>" unless already open
//   unsubscribeRoomChannel()                    close the room channel
//   sendRoomBroadcast(event, payload)           one broadcast on the room channel; no-op when none,
//                                               failures swallowed
//   handleBroadcastEvent(event, payload)        apply one received event (what the channel handlers call)
//   BROADCAST_EVENTS                            the 11 events listened to
import { get } from 'svelte/store';
import type { RealtimeChannel } from '@supabase/supabase-js';
import { getSupabase, session } from '../core/auth';
import { asObject, text, textOrNull, toServerMember, toRoom } from '../core/payload';
import { setRoomTyping, clearRoomTyping } from './messages';
import { addServerMember, removeServerMember, addRoom, removeRoom } from './servers';
import { applyRoomEvent } from './live';

export const BROADCAST_EVENTS = [
  'room_message',
  'room_message_edited',
  'room_message_deleted',
  'typing',
  'typing_stop',
  'voice_room_user_joined',
  'voice_room_user_left',
  'server_member_joined',
  'server_member_left',
  'server_room_created',
  'server_room_deleted'
] as const;

let serverChannel: RealtimeChannel | null = null;
let serverChannelTopic = '';
let channelServerId: string | null = null;
let roomChannel: RealtimeChannel | null = null;
let roomChannelTopic = '';
let channelRoomId: string | null = null;

export function handleBroadcastEvent(event: string, raw: unknown): void {
  const p = asObject(raw);
  console.log('[Juv Realtime] event:', event, p);
  if (applyRoomEvent(event, p, true)) return;
  switch (event) {
    case 'typing': {
      const roomId = text(p, 'room_id', 'roomId');
      const userId = text(p, 'user_id', 'userId');
      if (roomId && userId) setRoomTyping(roomId, userId, textOrNull(p, 'display_name', 'displayName'));
      break;
    }
    case 'typing_stop': {
      const roomId = text(p, 'room_id', 'roomId');
      const userId = text(p, 'user_id', 'userId');
      if (roomId && userId) clearRoomTyping(roomId, userId);
      break;
    }
    case 'server_member_joined':
      addServerMember(text(p, 'server_id', 'serverId'), toServerMember(p));
      break;
    case 'server_member_left':
      removeServerMember(text(p, 'server_id', 'serverId'), text(p, 'user_id', 'userId'));
      break;
    case 'server_room_created':
      addRoom(text(p, 'server_id', 'serverId'), toRoom(p));
      break;
    case 'server_room_deleted':
      removeRoom(text(p, 'server_id', 'serverId'), text(p, 'room_id', 'roomId'));
      break;
  }
}

function openChannel(topic: string): RealtimeChannel {
  const sb = getSupabase();
  const token = get(session)?.access_token;
  if (token) void Promise.resolve(sb.realtime.setAuth(token)).catch(() => {});
  const channel = sb.channel(topic, { config: { private: true } });
  for (const event of BROADCAST_EVENTS) {
    channel.on('broadcast', { event }, (message: { payload?: unknown }) => {
      try {
        handleBroadcastEvent(event, message?.payload);
      } catch (err) {
        console.error('[Juv Realtime] event failed:', event, err);
      }
    });
  }
  channel.subscribe((status: string) => {
    console.log('[Juv Realtime] channel status:', topic, status);
  });
  return channel;
}

function removeChannel(channel: RealtimeChannel): void {
  void Promise.resolve(getSupabase().removeChannel(channel)).catch(() => {});
}

export function subscribeServerChannel(serverId: string): void {
  if (serverChannel && channelServerId === serverId) return;
  unsubscribeServerChannel();
  channelServerId = serverId;
  serverChannelTopic = 'server:' + serverId;
  console.log('[Juv Realtime] subscribing to server channel:', serverChannelTopic);
  serverChannel = openChannel(serverChannelTopic);
}

export function unsubscribeServerChannel(): void {
  if (serverChannel) {
    console.log('[Juv Realtime] unsubscribing from server channel:', serverChannelTopic);
    removeChannel(serverChannel);
    serverChannel = null;
  }
  channelServerId = null;
  unsubscribeRoomChannel();
}

export function subscribeRoomChannel(serverId: string, roomId: string): void {
  if (channelServerId !== serverId) subscribeServerChannel(serverId);
  if (roomChannel && channelRoomId === roomId) return;
  unsubscribeRoomChannel();
  channelRoomId = roomId;
  roomChannelTopic = 'server:' + serverId + ':room:' + roomId;
  console.log('[Juv Realtime] subscribing to room channel:', roomChannelTopic);
  roomChannel = openChannel(roomChannelTopic);
}

export function unsubscribeRoomChannel(): void {
  if (roomChannel) {
    console.log('[Juv Realtime] unsubscribing from room channel:', roomChannelTopic);
    removeChannel(roomChannel);
    roomChannel = null;
  }
  channelRoomId = null;
}

export function sendRoomBroadcast(event: string, payload: Record<string, unknown>): void {
  if (!roomChannel) return;
  try {
    void Promise.resolve(roomChannel.send({ type: 'broadcast', event, payload })).catch(() => {});
  } catch {
    // A failed send is not retried.
  }
}
