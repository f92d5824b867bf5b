// Live events: everything the backend pushes that changes what the interface shows. Each
// transport decodes its own frames here into one typed union, LiveEvent, and delivers the
// events on one bus; the stores' reducer (stores/live.ts) is what applies them.
//
//   gateway frame  --decodeGatewayMessage-->  LiveEvent[]  --deliverLiveEvents-->  reducer
//   channel frame  --decodeBroadcast------->  LiveEvent[]  ------------------------^
//   host event     --decodeHostVoiceEvent-->  LiveEvent[]  ------------------------^
//
// The same change often arrives more than once (a room message comes as the gateway's
// "server_event", on the server channel and on the room channel, and its sender also has the
// REST reply): the reducer holds each record once by id, so decoders never filter copies.
//
// Wire spellings: the gateway's own messages are camelCase; the payloads of its "server_event"
// messages and of the broadcast channels may be snake_case or camelCase, and the snake_case key
// wins when both hold a value. That rule lives here and nowhere else: events carry camelCase
// records.
//
// Exports:
//   type LiveEvent                      the union of every live event the interface handles
//   decodeGatewayMessage(msg)           one parsed gateway message -> its events (none for pings,
//                                       errors, unknown types and messages missing their subject)
//   decodeBroadcast(event, payload)     one broadcast-channel event -> its events
//   BROADCAST_EVENTS                    the broadcast events the channels listen to
//   decodeHostVoiceEvent(event, payload) one event of the desktop host's voice engine -> its events
//   HOST_VOICE_EVENTS                   the host events the native voice path listens to
//   onLiveEvent(handler) -> off         receive every delivered event, in order
//   deliverLiveEvents(events)           hand events to the handlers (what transports call)
import type { ChatMessage, DirectMessage, MessageImage, Reaction, ReplyQuote, Room, RoomMessage, ServerMember, VoiceParticipant } from './model';

export type LiveEvent =
  | { type: 'room_message'; message: RoomMessage }
  | { type: 'room_message_edited'; message: RoomMessage }
  | { type: 'room_message_deleted'; roomId: string; messageId: string }
  | { type: 'room_message_reactions'; roomId: string; messageId: string; reactions: Reaction[] }
  | { type: 'room_typing'; roomId: string; userId: string; displayName: string | null; typing: boolean }
  // serverId is null in the gateway's own voice messages, which update only the voice call's
  // list; the server-level forms also update the room list of the server being viewed.
  | { type: 'voice_room_user_joined'; serverId: string | null; roomId: string; participant: VoiceParticipant }
  | { type: 'voice_room_user_left'; serverId: string | null; roomId: string; userId: string }
  | { type: 'voice_room_user_speaking'; roomId: string; userId: string; speaking: boolean }
  // The voice server of this user's call in the room was lost: join that room's voice again.
  | { type: 'voice_room_rejoin'; serverId: string; roomId: string }
  | { type: 'server_member_joined'; serverId: string; member: ServerMember }
  | { type: 'server_member_left'; serverId: string; userId: string }
  | { type: 'member_status_changed'; serverId: string; userId: string; status: string }
  | { type: 'server_room_created'; serverId: string; room: Room }
  | { type: 'server_room_deleted'; serverId: string; roomId: string }
  // The server's name or icon changed (the message names only the server).
  | { type: 'server_updated'; serverId: string }
  // The server is gone; it goes to each of its former members.
  | { type: 'server_deleted'; serverId: string }
  | { type: 'server_room_updated'; serverId: string; room: Room }
  | { type: 'server_rooms_reordered'; serverId: string; roomIds: string[] }
  | { type: 'server_member_updated'; serverId: string; member: ServerMember }
  | { type: 'server_invite_received'; serverName: string; fromUsername: string }
  | { type: 'friend_status_changed'; userId: string; status: string }
  | { type: 'friends_changed' }
  | { type: 'friend_requests_changed' }
  | { type: 'dm_message'; message: DirectMessage }
  | { type: 'dm_message_edited'; message: DirectMessage }
  | { type: 'dm_message_deleted'; conversationId: string; messageId: string }
  | { type: 'dm_message_reactions'; conversationId: string; messageId: string; reactions: Reaction[] }
  | { type: 'dm_typing'; conversationId: string; userId: string; displayName: string | null; typing: boolean }
  // The user read a room or a conversation, on this client or another one.
  | { type: 'read_state_updated'; serverId: string | null; roomId: string | null; conversationId: string | null }
  // The gateway reconnected but could not replay what it missed: what is shown is loaded again.
  | { type: 'resync' }
  // From the desktop host's voice engine, about the native voice call in progress: the voice
  // server's roster with each participant's state, speaking changes (local voice activity and
  // the flags of others' packets), the end of the session, and audio or session errors.
  | { type: 'voice_engine_roster'; participants: EngineParticipant[] }
  | { type: 'voice_engine_speaking'; userId: string; speaking: boolean }
  | { type: 'voice_engine_closed'; reason: string }
  | { type: 'voice_engine_error'; message: string; refused: boolean }
  // The host ended this user's screen share itself (the window closed, the capture failed).
  | { type: 'voice_engine_share_ended'; reason: string }
  // The processed microphone's loudness (dBov, 0 is full scale) while the settings screen
  // measures it.
  | { type: 'voice_engine_level'; level: number; speaking: boolean; transmitting: boolean };

export interface EngineParticipant {
  userId: string;
  muted: boolean;
  deafened: boolean;
  speaking: boolean;
  sharing: boolean;
}

// ---- the bus ----

type Handler = (event: LiveEvent) => void;
const handlers = new Set<Handler>();

export function onLiveEvent(handler: Handler): () => void {
  handlers.add(handler);
  return () => {
    handlers.delete(handler);
  };
}

export function deliverLiveEvents(events: LiveEvent[]): void {
  for (const event of events) for (const handler of handlers) handler(event);
}

// ---- reading payloads ----

type Payload = Record<string, unknown>;

function asObject(v: unknown): Payload {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Payload) : {};
}

function objectOrNull(v: unknown): Payload | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Payload) : null;
}

// The value under the snake_case key, else under the camelCase one; undefined when neither holds one.
function field(p: Payload, snake: string, camel?: string): unknown {
  const v = p[snake];
  if (v !== undefined && v !== null) return v;
  if (camel === undefined) return undefined;
  const c = p[camel];
  return c !== undefined && c !== null ? c : undefined;
}

function text(p: Payload, snake: string, camel?: string): string {
  const v = field(p, snake, camel);
  return v === undefined ? '' : String(v);
}

function textOrNull(p: Payload, snake: string, camel?: string): string | null {
  const v = field(p, snake, camel);
  return v === undefined ? null : String(v);
}

function timeText(p: Payload, snake: string, camel?: string): string {
  const v = field(p, snake, camel);
  return typeof v === 'string' ? v : new Date().toISOString();
}

function toReactions(v: unknown): Reaction[] {
  if (!Array.isArray(v)) return [];
  return v.map((r) => {
    const o = asObject(r);
    const userIds = Array.isArray(o.userIds) ? o.userIds.map(String) : [];
    return { emoji: text(o, 'emoji'), count: typeof o.count === 'number' ? o.count : userIds.length, userIds };
  });
}

// A message's picture, when the record names one with its paths and sizes.
function toImage(v: unknown): MessageImage | null {
  const o = objectOrNull(v);
  if (!o) return null;
  const size = (k: string) => (typeof o[k] === 'number' && (o[k] as number) > 0 ? (o[k] as number) : 0);
  const image = {
    path: text(o, 'path'),
    thumbPath: text(o, 'thumbPath'),
    contentType: text(o, 'contentType'),
    width: size('width'),
    height: size('height'),
    thumbWidth: size('thumbWidth'),
    thumbHeight: size('thumbHeight')
  };
  const apiPathOf = (p: string) => p.startsWith('/') && !p.startsWith('//');
  return apiPathOf(image.path) && apiPathOf(image.thumbPath) && image.thumbWidth && image.thumbHeight ? image : null;
}

// A message's reply quote, reactions and mentions, each only when it has one.
function withExtras<T extends ChatMessage>(m: T, p: Payload): T {
  const reply = objectOrNull(field(p, 'reply_to', 'replyTo'));
  if (reply) m.replyTo = reply as unknown as ReplyQuote;
  const reactions = field(p, 'reactions');
  if (Array.isArray(reactions) && reactions.length > 0) m.reactions = toReactions(reactions);
  const mentions = field(p, 'mentions');
  if (Array.isArray(mentions) && mentions.length > 0) m.mentions = mentions.map(String);
  const image = toImage(field(p, 'image'));
  if (image) m.image = image;
  return m;
}

function toRoomMessage(p: Payload): RoomMessage {
  const edited = field(p, 'edited_at', 'editedAt');
  // The room's server, when named: it gets the unread mark of a room not being viewed.
  const serverId = text(p, 'server_id', 'serverId');
  return withExtras({
    ...(serverId ? { serverId } : {}),
    id: text(p, 'id'),
    roomId: text(p, 'room_id', 'roomId'),
    userId: text(p, 'user_id', 'userId'),
    username: text(p, 'username'),
    displayName: textOrNull(p, 'display_name', 'displayName'),
    avatarUrl: textOrNull(p, 'avatar_url', 'avatarUrl'),
    content: text(p, 'content'),
    createdAt: timeText(p, 'created_at', 'createdAt'),
    editedAt: typeof edited === 'string' ? edited : null
  }, p);
}

// The gateway's "server_event" form carries no avatar; the broadcast channels' form does.
function toVoiceParticipant(p: Payload, withAvatar: boolean): VoiceParticipant {
  const out: VoiceParticipant = {
    userId: text(p, 'user_id', 'userId'),
    username: text(p, 'username'),
    displayName: textOrNull(p, 'display_name', 'displayName'),
    isMuted: false,
    isDeafened: false,
    isSpeaking: false,
    joinedAt: timeText(p, 'joined_at', 'joinedAt')
  };
  if (withAvatar) out.avatarUrl = textOrNull(p, 'avatar_url', 'avatarUrl');
  return out;
}

function toServerMember(p: Payload): ServerMember {
  const role = field(p, 'role');
  return {
    userId: text(p, 'user_id', 'userId'),
    username: text(p, 'username'),
    displayName: textOrNull(p, 'display_name', 'displayName'),
    avatarUrl: textOrNull(p, 'avatar_url', 'avatarUrl'),
    role: role === undefined ? 'member' : String(role),
    status: 'offline',
    joinedAt: timeText(p, 'joined_at', 'joinedAt')
  };
}

function toRoom(p: Payload): Room {
  const name = field(p, 'name');
  const max = field(p, 'max_participants', 'maxParticipants');
  return {
    id: text(p, 'id'),
    serverId: text(p, 'server_id', 'serverId'),
    name: (name === undefined ? '' : name) as string,
    createdBy: text(p, 'created_by', 'createdBy'),
    maxParticipants: max === undefined ? null : (max as number),
    createdAt: timeText(p, 'created_at', 'createdAt'),
    participants: []
  };
}

// ---- decoders ----

// Room-level events, which the gateway wraps in "server_event" and the channels send as they are.
function decodeRoomEvent(event: string, p: Payload, withAvatar: boolean): LiveEvent[] {
  switch (event) {
    case 'room_message':
    case 'room_message_edited':
      return [{ type: event, message: toRoomMessage(p) }];
    case 'room_message_deleted': {
      const roomId = text(p, 'room_id', 'roomId');
      const messageId = text(p, 'message_id', 'messageId');
      return roomId && messageId ? [{ type: event, roomId, messageId }] : [];
    }
    case 'room_message_reactions': {
      const roomId = text(p, 'room_id', 'roomId');
      const messageId = text(p, 'message_id', 'messageId');
      return roomId && messageId ? [{ type: event, roomId, messageId, reactions: toReactions(field(p, 'reactions')) }] : [];
    }
    case 'voice_room_user_joined':
      return [
        {
          type: event,
          serverId: text(p, 'server_id', 'serverId'),
          roomId: text(p, 'room_id', 'roomId'),
          participant: toVoiceParticipant(p, withAvatar)
        }
      ];
    case 'voice_room_user_left':
      return [
        {
          type: event,
          serverId: text(p, 'server_id', 'serverId'),
          roomId: text(p, 'room_id', 'roomId'),
          userId: text(p, 'user_id', 'userId')
        }
      ];
    default:
      return [];
  }
}

export const BROADCAST_EVENTS = [
  'room_message',
  'room_message_edited',
  'room_message_deleted',
  'room_message_reactions',
  'typing',
  'typing_stop',
  'voice_room_user_joined',
  'voice_room_user_left',
  'server_member_joined',
  'server_member_left',
  'server_room_created',
  'server_room_deleted',
  'server_room_updated',
  'server_rooms_reordered',
  'server_member_updated'
] as const;

export function decodeBroadcast(event: string, payload: unknown): LiveEvent[] {
  const p = asObject(payload);
  switch (event) {
    case 'typing':
    case 'typing_stop': {
      const roomId = text(p, 'room_id', 'roomId');
      const userId = text(p, 'user_id', 'userId');
      if (!roomId || !userId) return [];
      const typing = event === 'typing';
      return [{ type: 'room_typing', roomId, userId, displayName: typing ? textOrNull(p, 'display_name', 'displayName') : null, typing }];
    }
    case 'server_member_joined':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), member: toServerMember(p) }];
    case 'server_member_left':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), userId: text(p, 'user_id', 'userId') }];
    case 'server_room_created':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), room: toRoom(p) }];
    case 'server_room_deleted':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), roomId: text(p, 'room_id', 'roomId') }];
    case 'server_room_updated':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), room: toRoom(p) }];
    case 'server_rooms_reordered': {
      const ids = field(p, 'room_ids', 'roomIds');
      return Array.isArray(ids) ? [{ type: event, serverId: text(p, 'server_id', 'serverId'), roomIds: ids.map(String) }] : [];
    }
    case 'server_member_updated':
      return [{ type: event, serverId: text(p, 'server_id', 'serverId'), member: toServerMember(p) }];
    default:
      return decodeRoomEvent(event, p, true);
  }
}

export const HOST_VOICE_EVENTS = [
  'voice://roster',
  'voice://speaking',
  'voice://closed',
  'voice://error',
  'voice://device-error',
  'share://ended',
  'voice://level'
] as const;

export function decodeHostVoiceEvent(event: string, payload: unknown): LiveEvent[] {
  const p = asObject(payload);
  switch (event) {
    case 'voice://roster': {
      const list = Array.isArray(p.participants) ? p.participants : [];
      const participants = list
        .map((x) => asObject(x))
        .filter((x) => typeof x.userId === 'string' && x.userId !== '')
        .map((x) => ({
          userId: x.userId as string,
          muted: x.muted === true,
          deafened: x.deafened === true,
          speaking: x.speaking === true,
          sharing: x.sharing === true
        }));
      return [{ type: 'voice_engine_roster', participants }];
    }
    case 'voice://speaking': {
      const userId = text(p, 'userId');
      return userId ? [{ type: 'voice_engine_speaking', userId, speaking: p.speaking === true }] : [];
    }
    case 'voice://closed':
      return [{ type: 'voice_engine_closed', reason: text(p, 'reason') }];
    case 'voice://error':
    case 'voice://device-error':
      return [{ type: 'voice_engine_error', message: text(p, 'message'), refused: p.refused === true }];
    case 'share://ended':
      return [{ type: 'voice_engine_share_ended', reason: text(p, 'reason') }];
    case 'voice://level':
      return typeof p.level === 'number'
        ? [{ type: 'voice_engine_level', level: p.level, speaking: p.speaking === true, transmitting: p.transmitting === true }]
        : [];
    default:
      return [];
  }
}

export function decodeGatewayMessage(raw: unknown): LiveEvent[] {
  const msg = asObject(raw);
  const type = msg.type;
  const str = (key: string) => text(msg, key);
  switch (type) {
    case 'friend_online':
      // The status the friend chose ("idle", "dnd", ...); "online" when the backend names none.
      return [{ type: 'friend_status_changed', userId: str('userId'), status: str('status') || 'online' }];
    case 'friend_offline':
      return [{ type: 'friend_status_changed', userId: str('userId'), status: 'offline' }];
    case 'friend_status_changed':
      return [{ type, userId: str('userId'), status: str('status') }];
    case 'friend_request_received':
    case 'friend_request_declined':
    case 'friend_request_withdrawn':
      return [{ type: 'friend_requests_changed' }];
    case 'friend_request_accepted':
      return [{ type: 'friends_changed' }, { type: 'friend_requests_changed' }];
    case 'friend_removed':
      return [{ type: 'friends_changed' }];
    case 'voice_room_user_joined': {
      const participant = objectOrNull(msg.participant);
      if (!participant) return [];
      return [{ type, serverId: null, roomId: str('roomId'), participant: participant as VoiceParticipant }];
    }
    case 'voice_room_user_left':
      return [{ type, serverId: null, roomId: str('roomId'), userId: str('userId') }];
    case 'voice_room_user_speaking':
      return [{ type, roomId: str('roomId'), userId: str('userId'), speaking: !!msg.speaking }];
    case 'voice_room_rejoin':
      return [{ type, serverId: str('serverId'), roomId: str('roomId') }];
    case 'server_event':
      return decodeRoomEvent(String(msg.event ?? ''), asObject(msg.payload), false);
    case 'server_member_joined': {
      const member = objectOrNull(msg.member);
      return member ? [{ type, serverId: str('serverId'), member: member as ServerMember }] : [];
    }
    case 'server_member_left':
      return [{ type, serverId: str('serverId'), userId: str('userId') }];
    case 'server_room_created': {
      const room = objectOrNull(msg.room);
      return room ? [{ type, serverId: str('serverId'), room: room as Room }] : [];
    }
    case 'server_room_deleted':
      return [{ type, serverId: str('serverId'), roomId: str('roomId') }];
    case 'server_updated':
    case 'server_deleted':
      return [{ type, serverId: str('serverId') }];
    case 'read_state_updated':
      return [{ type, serverId: str('serverId') || null, roomId: str('roomId') || null, conversationId: str('conversationId') || null }];
    case 'server_room_updated': {
      const room = objectOrNull(msg.room);
      return room ? [{ type, serverId: str('serverId'), room: room as Room }] : [];
    }
    case 'server_rooms_reordered':
      return Array.isArray(msg.roomIds) ? [{ type, serverId: str('serverId'), roomIds: msg.roomIds.map(String) }] : [];
    case 'server_member_updated': {
      const member = objectOrNull(msg.member);
      return member ? [{ type, serverId: str('serverId'), member: member as ServerMember }] : [];
    }
    case 'server_invite_received':
      return [{ type, serverName: String(msg.serverName), fromUsername: String(asObject(msg.fromUser).username) }];
    case 'user_status_changed':
      // A member's presence: for the server's member list and, if a friend, for the friends list.
      return [
        { type: 'member_status_changed', serverId: str('serverId'), userId: str('userId'), status: str('status') },
        { type: 'friend_status_changed', userId: str('userId'), status: str('status') }
      ];
    case 'server_member_statuses': {
      const serverId = str('serverId');
      const members = Array.isArray(msg.members) ? msg.members : [];
      return members.map((m) => {
        const o = asObject(m);
        return { type: 'member_status_changed', serverId, userId: text(o, 'userId'), status: text(o, 'status') };
      });
    }
    case 'dm_message':
    case 'dm_message_edited': {
      const message = objectOrNull(msg.message);
      return message ? [{ type, message: message as DirectMessage }] : [];
    }
    case 'dm_message_deleted':
      return [{ type, conversationId: str('conversationId'), messageId: str('messageId') }];
    case 'dm_message_reactions':
      return [{ type, conversationId: str('conversationId'), messageId: str('messageId'), reactions: toReactions(msg.reactions) }];
    case 'dm_typing':
      return [
        {
          type,
          conversationId: str('conversationId'),
          userId: str('userId'),
          displayName: textOrNull(msg, 'displayName'),
          typing: !!msg.typing
        }
      ];
    default:
      // "pong", "error" (the gateway logs it) and unknown types change nothing.
      return [];
  }
}
