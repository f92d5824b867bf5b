// The records the backend sends that both the live-event decoders (live.ts) and the stores use:
// chat messages, rooms, members and voice participants. REST replies carry them in camelCase;
// the decoders build them from either spelling.

// The message a reply answers: a one-line quote, or only its id once it is deleted.
export interface ReplyQuote {
  id: string;
  deleted?: boolean;
  userId?: string;
  username?: string;
  displayName?: string | null;
  content?: string;
}

// One emoji under a message: how many reacted with it, and who.
export interface Reaction {
  emoji: string;
  count: number;
  userIds: string[];
}

// A message's picture: API paths of the picture and its thumbnail (served with the user's
// token), its type and the sizes of both (the thumbnail's reserves its place in the log).
export interface MessageImage {
  path: string;
  thumbPath: string;
  contentType: string;
  width: number;
  height: number;
  thumbWidth: number;
  thumbHeight: number;
}

// The fields shared by room messages and direct messages. `replyTo`, `reactions` and
// `mentions` (ids of the users written as "<@id>" in the content) are there only when the
// message has them.
export interface ChatMessage {
  id: string;
  userId: string;
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  content: string;
  createdAt: string;
  editedAt: string | null;
  replyTo?: ReplyQuote;
  reactions?: Reaction[];
  mentions?: string[];
  image?: MessageImage;
  [key: string]: unknown;
}

export interface RoomMessage extends ChatMessage {
  roomId: string;
}

export interface DirectMessage extends ChatMessage {
  conversationId: string;
}

export interface VoiceParticipant {
  userId: string;
  username: string;
  displayName: string | null;
  avatarUrl?: string | null;
  isMuted: boolean;
  isDeafened: boolean;
  isSpeaking: boolean;
  joinedAt: string;
  [key: string]: unknown;
}

export interface Room {
  id: string;
  serverId: string;
  name: string;
  createdBy: string;
  maxParticipants: number | null;
  createdAt: string;
  participants: VoiceParticipant[];
  // Unread messages of others here that mention the user.
  mentionCount?: number;
  [key: string]: unknown;
}

export interface ServerMember {
  userId: string;
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  role: string;
  status: string;
  joinedAt: string;
  [key: string]: unknown;
}
