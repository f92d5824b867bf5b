// Reactions of a chat message, shared by rooms and conversations.
//
// Exports:
//   withReactions(message, reactions) -> the message with these reactions (none: the key goes)
//   hasReacted(message, emoji, userId)
//   withOriginalGone(list, messageId) -> the list with the replies to that message saying it
//                                        was deleted (the same list when there are none)
//   recentReactions (store of up to 8 emoji, newest first), noteRecentReaction(emoji)
//     kept in localStorage under RECENT_REACTIONS_KEY
import { writable } from 'svelte/store';
import type { ChatMessage, Reaction } from '../core/model';

export const RECENT_REACTIONS_KEY = 'juv:recentReactions';
const RECENT_MAX = 8;

export function withReactions<T extends ChatMessage>(m: T, reactions: Reaction[]): T {
  const next = { ...m };
  if (reactions.length > 0) next.reactions = reactions;
  else delete next.reactions;
  return next;
}

export function withOriginalGone<T extends ChatMessage>(list: T[], messageId: string): T[] {
  if (!list.some((m) => m.replyTo?.id === messageId && !m.replyTo.deleted)) return list;
  return list.map((m) => (m.replyTo?.id === messageId ? { ...m, replyTo: { id: messageId, deleted: true } } : m));
}

export function hasReacted(m: ChatMessage, emoji: string, userId: string | undefined): boolean {
  return !!userId && !!m.reactions?.some((r) => r.emoji === emoji && r.userIds.includes(userId));
}

function readRecent(): string[] {
  try {
    const raw = typeof localStorage === 'undefined' ? null : localStorage.getItem(RECENT_REACTIONS_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(parsed) ? parsed.filter((x): x is string => typeof x === 'string').slice(0, RECENT_MAX) : [];
  } catch {
    return [];
  }
}

export const recentReactions = writable<string[]>(readRecent());

export function noteRecentReaction(emoji: string): void {
  recentReactions.update((list) => {
    const next = [emoji, ...list.filter((e) => e !== emoji)].slice(0, RECENT_MAX);
    try {
      localStorage.setItem(RECENT_REACTIONS_KEY, JSON.stringify(next));
    } catch {
      // Not kept: the row starts empty next time.
    }
    return next;
  });
}
