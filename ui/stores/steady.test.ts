import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get, type Readable } from 'svelte/store';
import { routeFetch, deferred, useTestSettings } from '../core/testing/fakes';
import { blocks, friendRequests, friends, loadBlocks, loadFriendRequests, loadFriends } from './friends';
import { conversations, loadConversations, receiveDirectMessage, unreadByConversation } from './dms';
import { activeServer, addServerMember, loadMyServers, loadServer, servers, type ServerDetail } from './servers';
import type { DirectMessage } from '../core/model';

// Replies handed out in turn; a deferred one arrives when the test resolves it.
function inTurn(...replies: (unknown | Promise<unknown>)[]) {
  return async () => ({ body: await replies.shift() });
}

beforeEach(() => {
  useTestSettings();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('a list read while live changes come', () => {
  it.each([
    ['friends', '/friends', loadFriends, friends, [{ id: 'old' }], [{ id: 'new' }]],
    ['friend requests', '/friends/requests', loadFriendRequests, friendRequests, { incoming: [], outgoing: [] }, { incoming: [{ id: 'r1' }], outgoing: [] }],
    ['blocks', '/friends/blocks', loadBlocks, blocks, [], [{ userId: 'u2' }]],
    ['servers', '/servers/me', loadMyServers, servers, [], [{ id: 's1', name: 'New' }]]
  ] as [string, string, () => Promise<void>, Readable<unknown>, unknown, unknown][])(
    '%s: a reply read before a later one, arriving after it, does not take it back',
    async (_name, path, load, store, stale, fresh) => {
      const first = deferred<unknown>();
      routeFetch({ [`GET ${path}`]: inTurn(first.promise, fresh, fresh) });
      const early = load();
      // A live event read the list again, and that answer came first.
      await load();
      expect(get(store)).toEqual(fresh);
      first.resolve(stale);
      await early;
      expect(get(store)).toEqual(fresh);
    }
  );

  it('keeps what live events changed while the read was on its way: an unread message, a member who joined', async () => {
    const m = { id: 'm1', conversationId: 'c1', senderId: 'u2', content: 'hi', createdAt: 't1' } as unknown as DirectMessage;
    const conv = { id: 'c1', otherUser: { id: 'u2' }, lastMessage: null, unreadCount: 0 };
    const detail = { id: 's1', name: 'S', iconUrl: null, myRole: 'owner', rooms: [], members: [], memberCount: 0 } as ServerDetail;
    const member = { userId: 'u3', role: 'member' } as unknown as ServerDetail['members'][number];
    activeServer.set(detail);
    const dms = deferred<unknown>();
    const server = deferred<unknown>();
    routeFetch({
      'GET /dms': inTurn(dms.promise, [{ ...conv, lastMessage: m, unreadCount: 1 }]),
      'GET /servers/s1': inTurn(server.promise, { ...detail, members: [member], memberCount: 1 })
    });
    const loading = [loadConversations(), loadServer('s1')];
    receiveDirectMessage(m);
    addServerMember('s1', member);
    dms.resolve([conv]);
    server.resolve(detail);
    await Promise.all(loading);
    expect(get(unreadByConversation).c1).toBe(1);
    expect(get(conversations)[0].lastMessage).toEqual(m);
    expect(get(activeServer)?.members).toEqual([member]);
  });
});
