// Direct messages: conversations, their messages and client-side unread counts.
//
// Exports:
//   stores   conversations (Conversation[]), messagesByConversation (Record<id, DirectMessage[]>),
//            unreadByConversation (Record<id, number>), dmsLoading, dmsLoadedOnce,
//            activeConversationId (string | null; set by the conversation screen)
//            conversationHistory (Record<id, HistoryState>): where each loaded history begins
//   loadConversations(), loadConversationMessages(id),
//   loadOlderConversationMessages(id)                           never raise
//   openConversation(userId) -> Conversation                    raises ApiError
//   sendDirectMessage(id, text, replyTo?), editDirectMessage(id, messageId, text),
//   deleteDirectMessage(id, messageId),
//   reactToDirectMessage(id, messageId, emoji, on)              raise ApiError
//   setDirectReactions(id, messageId, reactions)                live operation
//   getConversationMessages(id) -> DirectMessage[]
//   receiveDirectMessage(m, suppressUnread?), applyDirectMessageEdit(m),
//   applyDirectMessageDeletion(id, messageId)                   live operations (gateway)
//   markConversationRead(id)
//   types Conversation, DirectMessage, ConversationUser
import { writable, get } from 'svelte/store';
import { markReadSoon } from './read-state';
import { apiFetch, apiPath, apiUpload } from '../core/api';
import type { DirectMessage, Reaction } from '../core/model';
import { withOriginalGone, withReactions } from './reactions';
import { withNew, withReplaced, without } from './keyed';
import { historyLoader, sortsBefore, type HistoryState } from './paging';
import { readSteady } from './steady';

export type { DirectMessage };

export interface ConversationUser {
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
  [key: string]: unknown;
}

export interface Conversation {
  id: string;
  otherUser: ConversationUser;
  lastMessage: DirectMessage | null;
  [key: string]: unknown;
}

export const conversations = writable<Conversation[]>([]);
export const messagesByConversation = writable<Record<string, DirectMessage[]>>({});
export const unreadByConversation = writable<Record<string, number>>({});
export const dmsLoading = writable(false);
export const dmsLoadedOnce = writable(false);
export const activeConversationId = writable<string | null>(null);
export const conversationHistory = writable<Record<string, HistoryState>>({});

const histories = historyLoader({
  lists: messagesByConversation,
  history: conversationHistory,
  failText: '[Juv] Failed to load DM messages:'
});

function setMessages(conversationId: string, list: DirectMessage[]): void {
  messagesByConversation.update((map) => ({ ...map, [conversationId]: list }));
}

export async function loadConversations(): Promise<void> {
  dmsLoading.set(true);
  try {
    const list = await readSteady([conversations, unreadByConversation], () => apiFetch<Conversation[] | null>('/dms'));
    conversations.set(list ?? []);
    // The backend keeps what was read: its counts replace the ones counted here; the open
    // conversation is being read.
    const active = get(activeConversationId);
    unreadByConversation.set(
      Object.fromEntries((list ?? []).map((c) => [c.id, c.id === active ? 0 : Number(c.unreadCount) || 0]))
    );
    dmsLoadedOnce.set(true);
  } catch (err) {
    console.error('[Juv] Failed to load DM conversations:', err);
  } finally {
    dmsLoading.set(false);
  }
}

export async function openConversation(userId: string): Promise<Conversation> {
  const conv = await apiFetch<Conversation>('/dms', { method: 'POST', body: JSON.stringify({ userId }) });
  const list = get(conversations);
  const i = list.findIndex((c) => c.id === conv.id);
  conversations.set(i >= 0 ? list.map((c, j) => (j === i ? conv : c)) : [conv, ...list]);
  return conv;
}

export function loadConversationMessages(conversationId: string): Promise<void> {
  return histories.loadNewest(conversationId, apiPath`/dms/${conversationId}/messages`);
}

export function loadOlderConversationMessages(conversationId: string): Promise<void> {
  return histories.loadOlder(conversationId, apiPath`/dms/${conversationId}/messages`);
}

export function getConversationMessages(conversationId: string): DirectMessage[] {
  return get(messagesByConversation)[conversationId] ?? [];
}

export async function sendDirectMessage(conversationId: string, text: string, replyTo: string | null = null): Promise<void> {
  const content = text.trim();
  if (!content) return;
  const msg = await apiFetch<DirectMessage>(apiPath`/dms/${conversationId}/messages`, {
    method: 'POST',
    body: JSON.stringify(replyTo ? { content, replyTo } : { content })
  });
  const list = getConversationMessages(conversationId);
  const next = withNew(list, msg, 'id', sortsBefore);
  if (next !== list) setMessages(conversationId, next);
}

// Sends an image with an optional caption: the backend makes a message of it.
export async function sendDirectImage(conversationId: string, file: Blob, caption = ''): Promise<void> {
  const q = caption.trim() ? `?caption=${encodeURIComponent(caption.trim())}` : '';
  const msg = await apiUpload<DirectMessage>(apiPath`/dms/${conversationId}/images` + q, file);
  const list = getConversationMessages(conversationId);
  const next = withNew(list, msg, 'id', sortsBefore);
  if (next !== list) setMessages(conversationId, next);
}

export async function editDirectMessage(conversationId: string, messageId: string, text: string): Promise<void> {
  const content = text.trim();
  if (!content) return;
  const msg = await apiFetch<DirectMessage>(apiPath`/dms/${conversationId}/messages/${messageId}`, {
    method: 'PATCH',
    body: JSON.stringify({ content })
  });
  applyDirectMessageEdit(msg);
}

export async function deleteDirectMessage(conversationId: string, messageId: string): Promise<void> {
  await apiFetch(apiPath`/dms/${conversationId}/messages/${messageId}`, { method: 'DELETE' });
  applyDirectMessageDeletion(conversationId, messageId);
}

// A copy of a message already held (the sender's own REST reply) is not stored twice. Every
// arrival counts as unread unless suppressed, a repeat too.
export function receiveDirectMessage(m: DirectMessage, suppressUnread = false): void {
  const cid = m.conversationId;
  const list = getConversationMessages(cid);
  const next = withNew(list, m, 'id', sortsBefore);
  if (next !== list) setMessages(cid, next);

  if (!suppressUnread) {
    unreadByConversation.update((map) => ({ ...map, [cid]: (map[cid] ?? 0) + 1 }));
  }

  const convs = get(conversations);
  const i = convs.findIndex((c) => c.id === cid);
  if (i >= 0) {
    const moved = { ...convs[i], lastMessage: m };
    conversations.set([moved, ...convs.slice(0, i), ...convs.slice(i + 1)]);
  } else if (get(dmsLoadedOnce) && !get(dmsLoading)) {
    // A conversation started by the other person after the list loaded: fetch the list again,
    // so that its unread count has a row to open.
    void loadConversations();
  }
}

export function applyDirectMessageEdit(m: DirectMessage): void {
  const cid = m.conversationId;
  setMessages(cid, withReplaced(getConversationMessages(cid), m));
  const convs = get(conversations);
  const i = convs.findIndex((c) => c.id === cid && c.lastMessage?.id === m.id);
  if (i >= 0) conversations.set(convs.map((c, j) => (j === i ? { ...c, lastMessage: m } : c)));
}

export function applyDirectMessageDeletion(conversationId: string, messageId: string): void {
  const next = withOriginalGone(without(getConversationMessages(conversationId), messageId), messageId);
  setMessages(conversationId, next);
  const convs = get(conversations);
  const i = convs.findIndex((c) => c.id === conversationId && c.lastMessage?.id === messageId);
  if (i >= 0) {
    const last = next.length ? next[next.length - 1] : null;
    conversations.set(convs.map((c, j) => (j === i ? { ...c, lastMessage: last } : c)));
  }
}

export async function reactToDirectMessage(conversationId: string, messageId: string, emoji: string, on: boolean): Promise<void> {
  const r = await apiFetch<{ reactions: Reaction[] }>(apiPath`/dms/${conversationId}/messages/${messageId}/reactions/${emoji}`, {
    method: on ? 'PUT' : 'DELETE'
  });
  setDirectReactions(conversationId, messageId, r.reactions);
}

export function setDirectReactions(conversationId: string, messageId: string, reactions: Reaction[]): void {
  const list = getConversationMessages(conversationId);
  const m = list.find((x) => x.id === messageId);
  if (m) setMessages(conversationId, withReplaced(list, withReactions(m, reactions)));
}

// Clears the count here and marks the conversation read on the backend, which tells the user's
// other clients.
export function markConversationRead(conversationId: string): void {
  clearConversationUnread(conversationId);
  markReadSoon(conversationId, apiPath`/dms/${conversationId}/read`);
}

// Another client of the user read the conversation.
export function clearConversationUnread(conversationId: string): void {
  const map = get(unreadByConversation);
  if (!map[conversationId]) return;
  unreadByConversation.set({ ...map, [conversationId]: 0 });
}
