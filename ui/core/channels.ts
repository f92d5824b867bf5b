// Private broadcast channels of the server and room being viewed, on the shared Supabase client.
// Their events are decoded into live events (live.ts) and delivered on the event bus; the
// stores' reducer applies them.
//
// Exports:
//   subscribeServerChannel(serverId)            open "server:<id>" unless already open for it
//   unsubscribeServerChannel()                  close the server channel, then the room channel
//   subscribeRoomChannel(serverId, roomId)      ensure the server channel, then open
//                                               "server:<id>:room:<roomId>" unless already open
//   unsubscribeRoomChannel()                    close the room channel
//   sendRoomBroadcast(event, payload)           one broadcast on the room channel; no-op when none,
//                                               failures swallowed
//   handleBroadcastEvent(event, payload)        log, decode and deliver one received event (what the
//                                               channel handlers call)
import { get } from 'svelte/store';
import type { RealtimeChannel } from '@supabase/supabase-js';
import { getSupabase } from './auth';
import { session } from './session';
import { BROADCAST_EVENTS, decodeBroadcast, deliverLiveEvents } from './live';

let serverChannel: RealtimeChannel | null = null;
let serverChannelTopic = '';
let channelServerId: string | null = null;
let roomChannel: RealtimeChannel | null = null;
let roomChannelTopic = '';
let channelRoomId: string | null = null;

export function handleBroadcastEvent(event: string, payload: unknown): void {
  console.log('[Juv Realtime] event:', event, payload);
  deliverLiveEvents(decodeBroadcast(event, payload));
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
