// Reading live payloads (gateway server events and broadcast channels). Keys may come in
// snake_case or camelCase; the snake_case key wins when it holds a value.
//
// Exports: asObject, field, text, textOrNull, timeText, toRoomMessage, toVoiceParticipant,
//          toServerMember, toRoom
import type { RoomMessage } from '../stores/messages';
import type { VoiceParticipant } from '../stores/voice';
import type { Room, ServerMember } from '../stores/servers';

export type Payload = Record<string, unknown>;

export function asObject(v: unknown): Payload {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Payload) : {};
}

// The value under the snake_case key, else under the camelCase one; undefined when neither holds one.
export function field(p: Payload, snake: string, camel?: string): unknown {
  const v = p[snake];
  if (v !== undefined && v !== null) return v;
  if (camel === undefined) return undefined;
  const c = p[camel];
  return c !== undefined && c !== null ? c : undefined;
}

export function text(p: Payload, snake: string, camel?: string): string {
  const v = field(p, snake, camel);
  return v === undefined ? '' : String(v);
}

export function textOrNull(p: Payload, snake: string, camel?: string): string | null {
  const v = field(p, snake, camel);
  return v === undefined ? null : String(v);
}

export function timeText(p: Payload, snake: string, camel?: string): string {
  const v = field(p, snake, camel);
  return typeof v === 'string' ? v : new Date().toISOString();
}

export function toRoomMessage(p: Payload): RoomMessage {
  const edited = field(p, 'edited_at', 'editedAt');
  return {
    id: text(p, 'id'),
    roomId: text(p, 'room_id', 'roomId'),
    userId: text(p, 'user_id', 'userId'),
    username: text(p, 'username'),
    displayName: textOrNull(p, 'display_name', 'displayName'),
    avatarUrl: textOrNull(p, 'avatar_url', 'avatarUrl'),
    content: text(p, 'content'),
    createdAt: timeText(p, 'created_at', 'createdAt'),
    editedAt: typeof edited === 'string' ? edited : null
  };
}

// The gateway's form carries no avatar; the broadcast channels' form does.
export function toVoiceParticipant(p: Payload, withAvatar = true): VoiceParticipant {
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

export function toServerMember(p: Payload): ServerMember {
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

export function toRoom(p: Payload): Room {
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
