import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { friends, friendRequests, loadFriendRequests, acceptFriendRequest, sendFriendRequest, setFriendStatus, cancelFriendRequest, blocks, blockedUserIds, blockUser, unblockUser } from './friends';
import { routeFetch, useTestSettings } from '../core/testing/fakes';

const entry = (id: string) => ({ id: 'e' + id, friendshipId: 'f' + id, user: { id, username: id, displayName: null, avatarUrl: null, status: 'offline', createdAt: '' } });

beforeEach(() => {
  useTestSettings();
  friends.set([]);
  friendRequests.set({ incoming: [], outgoing: [] });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.unstubAllGlobals());

describe('friends', () => {
  it('blocking and unblocking keep the blocked list from the backend, the id as one path segment', async () => {
    const blocked = { userId: 'u/9', user: entry('u/9').user, createdAt: 't' };
    let list: unknown[] = [];
    const calls = routeFetch({
      'POST /friends/block': () => ((list = [blocked]), { status: 204 }),
      'DELETE /friends/blocks/u%2F9': () => ((list = []), { status: 204 }),
      'GET /friends': { body: [] },
      'GET /friends/blocks': () => ({ body: list })
    });
    await blockUser('u/9');
    expect(get(blocks)).toEqual([blocked]);
    expect(get(blockedUserIds).has('u/9')).toBe(true);
    await unblockUser('u/9');
    expect(get(blocks)).toEqual([]);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toContain('DELETE /friends/blocks/u%2F9');
  });

  it('a requests reply without outgoing yields an empty list; a failed load keeps the lists', async () => {
    routeFetch({ 'GET /friends/requests': { body: { incoming: [{ id: 'q', from: {} }] } } });
    await loadFriendRequests();
    expect(get(friendRequests)).toEqual({ incoming: [{ id: 'q', from: {} }], outgoing: [] });
    routeFetch({});
    await loadFriendRequests();
    expect(get(friendRequests).incoming).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith('Failed to load friend requests:', expect.anything());
  });

  it('accepting reloads both lists', async () => {
    friendRequests.set({ incoming: [{ id: 'q', from: {} as never }], outgoing: [] });
    const calls = routeFetch({
      'POST /friends/accept': { status: 204 },
      'GET /friends': { body: [entry('a')] },
      'GET /friends/requests': { body: { incoming: [], outgoing: [] } }
    });
    await acceptFriendRequest('q');
    expect(calls[0].body).toEqual({ requestId: 'q' });
    expect(get(friends)).toEqual([entry('a')]);
    expect(get(friendRequests).incoming).toEqual([]);
  });

  it('a failed send raises and reloads nothing', async () => {
    const calls = routeFetch({ 'POST /friends/request': { status: 404, body: { message: 'User not found' } } });
    await expect(sendFriendRequest('ghost')).rejects.toMatchObject({ message: 'User not found', statusCode: 404 });
    expect(calls).toHaveLength(1);
  });

  it('cancelling encodes the request id', async () => {
    const calls = routeFetch({ 'DELETE /friends/a%2Fb': { status: 204 }, 'GET /friends/requests': { body: {} } });
    await cancelFriendRequest('a/b');
    expect(calls.map((c) => c.path)).toEqual(['/friends/a%2Fb', '/friends/requests']);
  });

  it('presence patches only the matching entry and leaves the list alone for strangers', () => {
    friends.set([entry('a'), entry('b')]);
    const before = get(friends);
    setFriendStatus('zz', 'online');
    expect(get(friends)).toBe(before);
    setFriendStatus('b', 'idle');
    expect(get(friends)[0]).toBe(before[0]);
    expect(get(friends)[1].user.status).toBe('idle');
  });
});
