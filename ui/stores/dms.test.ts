import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  conversations,
  messagesByConversation,
  unreadByConversation,
  dmsLoadedOnce,
  dmsLoading,
  loadConversations,
  loadConversationMessages,
  openConversation,
  sendDirectMessage,
  receiveDirectMessage,
  applyDirectMessageEdit,
  applyDirectMessageDeletion,
  markConversationRead,
  getConversationMessages,
  type DirectMessage,
  type Conversation
} from './dms';
import { routeFetch, deferred, useTestSettings } from '../core/testing/fakes';

const dm = (id: string, conversationId = 'c1', userId = 'other', content = 'hi'): DirectMessage => ({
  id, conversationId, userId, username: userId, displayName: null, avatarUrl: null, content, createdAt: 't', editedAt: null
});
const conv = (id: string, lastMessage: DirectMessage | null = null): Conversation => ({
  id, otherUser: { username: 'o' + id, displayName: null, avatarUrl: null }, lastMessage
});

beforeEach(() => {
  useTestSettings();
  conversations.set([]);
  messagesByConversation.set({});
  unreadByConversation.set({});
  dmsLoadedOnce.set(false);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('direct messages', () => {
  it('a message for an unknown conversation is stored and counted, the list untouched', () => {
    conversations.set([conv('c9')]);
    const before = get(conversations);
    receiveDirectMessage(dm('m1', 'c1'));
    expect(get(conversations)).toBe(before);
    expect(getConversationMessages('c1').map((m) => m.id)).toEqual(['m1']);
    expect(get(unreadByConversation)).toEqual({ c1: 1 });
  });

  it('a message for a conversation unknown to a loaded list fetches the list, without a second load for the next', async () => {
    dmsLoadedOnce.set(true);
    conversations.set([conv('c9')]);
    const reply = deferred<{ body: Conversation[] }>();
    const calls = routeFetch({ 'GET /dms': () => reply.promise });
    receiveDirectMessage(dm('m1', 'c1'));
    receiveDirectMessage(dm('m2', 'c1'));
    // The backend's counts replace the ones counted here.
    reply.resolve({ body: [{ ...conv('c1', dm('m2', 'c1')), unreadCount: 2 }, conv('c9')] });
    await vi.waitFor(() => expect(get(conversations).map((c) => c.id)).toEqual(['c1', 'c9']));
    // m2 came while the list was on its way, so the list is read once more (the first reply may
    // have been read before m2), by the same load.
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(['GET /dms', 'GET /dms']);
    expect(get(unreadByConversation)).toEqual({ c1: 2, c9: 0 });
  });

  it('my own send shows once, counts nothing and its echo moves the conversation to the front', async () => {
    conversations.set([conv('c0'), conv('c1')]);
    const reply = deferred<{ body: DirectMessage }>();
    routeFetch({ 'POST /dms/c1/messages': () => reply.promise });
    const sending = sendDirectMessage('c1', ' yo ');
    receiveDirectMessage(dm('m1', 'c1', 'me', 'yo'), true);
    reply.resolve({ body: dm('m1', 'c1', 'me', 'yo') });
    await sending;
    expect(getConversationMessages('c1')).toHaveLength(1);
    expect(get(unreadByConversation)).toEqual({});
    expect(get(conversations).map((c) => [c.id, c.lastMessage?.id ?? null])).toEqual([['c1', 'm1'], ['c0', null]]);
  });

  it('a repeat still counts as unread but is stored once', () => {
    receiveDirectMessage(dm('m1'));
    receiveDirectMessage(dm('m1'));
    expect(getConversationMessages('c1')).toHaveLength(1);
    expect(get(unreadByConversation).c1).toBe(2);
  });

  it('deleting the newest message of a never-loaded conversation leaves no lastMessage', () => {
    conversations.set([conv('c1', dm('m9'))]);
    applyDirectMessageDeletion('c1', 'm9');
    expect(get(conversations)[0].lastMessage).toBeNull();
    expect(get(messagesByConversation).c1).toEqual([]);
  });

  it('deleting the last message falls back to the one before; editing another leaves the list', () => {
    conversations.set([conv('c1', dm('m2'))]);
    messagesByConversation.set({ c1: [dm('m1'), dm('m2')] });
    const before = get(conversations);
    applyDirectMessageEdit(dm('m1', 'c1', 'other', 'edited'));
    expect(get(conversations)).toBe(before);
    applyDirectMessageDeletion('c1', 'm2');
    expect(get(conversations)[0].lastMessage).toMatchObject({ id: 'm1', content: 'edited' });
  });

  it('a failed message load shows the conversation empty', async () => {
    messagesByConversation.set({ c1: [dm('stale')] });
    routeFetch({ 'GET /dms/c1/messages?limit=100&cursor=': { status: 500 } });
    await loadConversationMessages('c1');
    expect(getConversationMessages('c1')).toEqual([]);
  });

  it('marking read creates no entry for a read conversation', () => {
    unreadByConversation.set({ c1: 3 });
    const before = get(unreadByConversation);
    markConversationRead('c2');
    expect(get(unreadByConversation)).toBe(before);
    markConversationRead('c1');
    expect(get(unreadByConversation)).toEqual({ c1: 0 });
  });

  it('loads the list, keeping it on failure, and opens conversations in place or in front', async () => {
    routeFetch({ 'GET /dms': { body: null } });
    await loadConversations();
    expect([get(conversations), get(dmsLoadedOnce), get(dmsLoading)]).toEqual([[], true, false]);
    conversations.set([conv('c1'), conv('c2')]);
    routeFetch({ 'GET /dms': { status: 500 }, 'POST /dms': { body: { ...conv('c2'), fresh: true } } });
    await loadConversations();
    expect(get(conversations)).toHaveLength(2);
    await openConversation('u2');
    expect(get(conversations).map((c) => c.id)).toEqual(['c1', 'c2']);
    expect(get(conversations)[1].fresh).toBe(true);
  });
});
