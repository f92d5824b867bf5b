// The interface core (REST client, sign-in, gateway, stores, broadcast channels, voice session)
// against the real local backend: one user driven through these modules, a second one (a demo
// user) acting through plain REST calls.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';
import { authorizeCallback, signInSession } from '../support/api';
import { apiFetch } from '$core/api';
import { initAuth, signInWithProvider, handleAuthCallback, refreshProfile, signOut, user, session, needsSetup, authReady } from '$core/auth';
import { wsStatus } from '$core/gateway';
import { startLiveUpdates } from '$stores/live';
import { createServer, createRoom, createInvite, loadServer, activeServer, servers } from '$stores/servers';
import { messagesByRoom, sendRoomMessage, getRoomMessages, loadRoomMessages } from '$stores/messages';
import { subscribeRoomChannel, unsubscribeServerChannel } from '$core/channels';
import { friends, friendRequests, sendFriendRequest, loadFriends, loadFriendRequests } from '$stores/friends';
import { openConversation, sendDirectMessage, unreadByConversation, activeConversationId, getConversationMessages, loadConversations, conversations } from '$stores/dms';
import { joinVoice, leaveVoice, voiceState } from '$stores/voice';

const AVA = '00000000-0000-4000-8000-000000000001';

let backend: Backend;
let stopLive: (() => void) | null = null;
const invoked: Array<[string, unknown]> = [];
const logs: unknown[][] = [];

// Ava acts through plain REST calls.
async function asAva<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(backend.url + path, {
    method,
    headers: { authorization: `Bearer ${backend.tokenFor(AVA, 'ava@demo.juv.test')}`, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body)
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return (res.status === 204 ? undefined : await res.json()) as T;
}

const waitFor = (fn: () => unknown) => vi.waitFor(fn, { timeout: 10_000, interval: 50 });

beforeAll(async () => {
  backend = await startBackend({ seed: true, openAccess: true });
  (globalThis as Record<string, unknown>).__JUV_SETTINGS__ = {
    apiBaseUrl: backend.url,
    supabaseUrl: backend.url,
    supabaseAnonKey: backend.anonKey
  };
  (globalThis as Record<string, unknown>).WebSocket = WebSocket;
  // The desktop shell's bridge: the opener and the native voice commands.
  (globalThis as Record<string, unknown>).__JUV__ = {
    invoke: async (cmd: string, args: unknown) => {
      invoked.push([cmd, args]);
      return null;
    },
    on: () => () => {}
  };
  for (const level of ['log', 'debug', 'info', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args);
    });
  }
});

afterAll(async () => {
  stopLive?.();
  unsubscribeServerChannel();
  await backend?.stop();
});

describe('the interface core against the local backend', () => {
  it('signs in through the provider page, sees no profile, sets up the account', async () => {
    await initAuth();
    expect(get(authReady)).toBe(true);
    expect(get(user)).toBeNull();

    await signInWithProvider('discord');
    const [cmd, args] = invoked.at(-1)!;
    expect(cmd).toBe('plugin:opener|open_url');
    const authorizeUrl = (args as { url: string }).url;
    expect(authorizeUrl).toContain('/auth/v1/authorize?provider=discord');
    expect(new URL(authorizeUrl).searchParams.get('code_challenge_method')).toBe('s256');

    // What the browser does when the user picks a name on the provider page.
    const callback = await authorizeCallback(authorizeUrl, { name: 'Tess Tester#4321' });
    expect(await handleAuthCallback(callback.replace('?', '#'))).toBe(false);
    expect(await handleAuthCallback(callback)).toBe(true);
    await waitFor(() => expect(get(needsSetup)).toBe(true));
    expect(get(session)?.access_token).toBeTruthy();
    expect(get(user)).toMatchObject({ displayName: 'Tess Tester', status: 'online' });

    await apiFetch('/users/me/setup', { method: 'POST', body: JSON.stringify({ username: 'tess_t', displayName: 'Tess' }) });
    await expect(
      apiFetch('/users/me/setup', { method: 'POST', body: JSON.stringify({ username: 'tess_t', displayName: 'Tess' }) })
    ).rejects.toMatchObject({ statusCode: 409 });
    await refreshProfile();
    expect(get(needsSetup)).toBe(false);
    expect(get(user)).toMatchObject({ username: 'tess_t', displayName: 'Tess' });
  });

  it('opens the gateway for the session', async () => {
    stopLive = startLiveUpdates();
    await waitFor(() => expect(get(wsStatus)).toBe('connected'));
  });

  let serverId = '';
  let roomId = '';

  it('creates a server and a room; a second member\'s message arrives once over gateway and channel', async () => {
    const server = await createServer('Test Lab');
    serverId = server.id;
    expect(get(servers).map((s) => s.id)).toContain(serverId);
    await loadServer(serverId);
    const room = await createRoom(serverId, { name: 'general' });
    roomId = room.id;
    expect(get(activeServer)?.rooms.map((r) => r.id)).toContain(roomId);

    const invite = await createInvite(serverId);
    await asAva('POST', `/servers/join/${encodeURIComponent(invite.code)}`);
    await waitFor(() => expect(get(activeServer)?.members.map((m) => m.userId)).toContain(AVA));

    await loadRoomMessages(serverId, roomId);
    subscribeRoomChannel(serverId, roomId);
    await waitFor(() =>
      expect(logs.filter((l) => l[0] === '[Juv Realtime] channel status:' && l[2] === 'SUBSCRIBED').length).toBeGreaterThanOrEqual(2)
    );

    const sent = await asAva<{ id: string }>('POST', `/servers/${serverId}/rooms/${roomId}/messages`, { content: 'hello :fire:' });
    const viaGateway = (id: string) =>
      logs.some((l) => l[0] === '[Juv WS] received:' && l[2] === 'room_message' && JSON.stringify(l[3]).includes(id));
    const viaChannel = (id: string) =>
      logs.filter((l) => l[0] === '[Juv Realtime] event:' && l[1] === 'room_message' && JSON.stringify(l[2]).includes(id)).length;
    const deliveredEverywhere = (id: string) =>
      waitFor(() => {
        expect(viaGateway(id)).toBe(true);
        expect(viaChannel(id)).toBe(2); // the server channel and the room channel
      });
    await deliveredEverywhere(sent.id);
    const list = getRoomMessages(roomId);
    expect(list.filter((m) => m.id === sent.id)).toHaveLength(1);
    expect(list.at(-1)).toMatchObject({ id: sent.id, roomId, userId: AVA, content: 'hello :fire:' });

    // My own message: the reply and its live copies leave one entry.
    await sendRoomMessage(serverId, roomId, '  mine  ');
    await deliveredEverywhere(getRoomMessages(roomId).at(-1)!.id);
    expect(getRoomMessages(roomId).map((m) => m.content)).toEqual(['hello :fire:', 'mine']);
    expect(get(messagesByRoom)[roomId]).toHaveLength(2);
  });

  it('runs a friend request round trip', async () => {
    await sendFriendRequest('ava_lind');
    expect(get(friendRequests).outgoing).toHaveLength(1);
    const pending = await asAva<{ incoming: Array<{ id: string }> }>('GET', '/friends/requests');
    await asAva('POST', '/friends/accept', { requestId: pending.incoming[0].id });
    await waitFor(() => {
      expect(get(friends).map((f) => f.user.id)).toContain(AVA);
      expect(get(friendRequests).outgoing).toHaveLength(0);
    });
    await loadFriends();
    await loadFriendRequests();
    expect(get(friends)).toHaveLength(1);
  });

  it('counts unread direct messages only from others and outside the open conversation', async () => {
    const conv = await openConversation(AVA);
    await loadConversations();
    expect(get(conversations).map((c) => c.id)).toContain(conv.id);

    await sendDirectMessage(conv.id, 'hi Ava');
    await asAva('POST', `/dms/${conv.id}/messages`, { content: 'hi Tess' });
    await waitFor(() => expect(get(unreadByConversation)[conv.id]).toBe(1));

    activeConversationId.set(conv.id);
    await asAva('POST', `/dms/${conv.id}/messages`, { content: 'are you there?' });
    await waitFor(() => expect(getConversationMessages(conv.id)).toHaveLength(3));
    // A message in the open conversation reads it, up to that message, here and on the backend.
    expect(get(unreadByConversation)[conv.id]).toBe(0);
    await waitFor(async () => expect((await apiFetch<{ id: string; unreadCount: number }[]>('/dms')).find((c) => c.id === conv.id)?.unreadCount).toBe(0));
    expect(getConversationMessages(conv.id).map((m) => m.content)).toEqual(['hi Ava', 'hi Tess', 'are you there?']);
    expect(get(conversations)[0]).toMatchObject({ id: conv.id, lastMessage: { content: 'are you there?' } });
    activeConversationId.set(null);
  });

  it('joins voice over the native path when LiveKit is unavailable, and leaves', async () => {
    invoked.length = 0;
    await joinVoice(roomId);
    expect(invoked[0][0]).toBe('connect_voice');
    expect(invoked[0][1]).toMatchObject({ sfuHost: expect.any(String), sfuPort: expect.any(Number), sessionToken: expect.any(String) });
    expect(get(voiceState)).toMatchObject({ status: 'connected', connected: true, roomId, roomName: 'general' });
    await waitFor(() =>
      expect(get(activeServer)?.rooms.find((r) => r.id === roomId)?.participants.map((p) => p.userId)).toContain(get(user)!.id)
    );

    await leaveVoice();
    expect(invoked.map((c) => c[0])).toEqual(['connect_voice', 'disconnect_voice']);
    expect(get(voiceState).roomId).toBeNull();
    await loadServer(serverId);
    expect(get(activeServer)?.rooms.find((r) => r.id === roomId)?.participants).toEqual([]);
  });

  it('a link with another account\'s sign-in never switches the signed-in account', async () => {
    const mine = get(session)!.access_token;
    // Ben's tokens in a link (the old implicit form), and a code that Ben's own sign-in earned.
    const ben = await signInSession(backend.url, backend.anonKey, { user_id: '00000000-0000-4000-8000-000000000002' });
    const stolen = await authorizeCallback(
      `${backend.url}/auth/v1/authorize?provider=discord&redirect_to=juv%3A%2F%2Fauth%2Fcallback&code_challenge=${'x'.repeat(43)}&code_challenge_method=s256`,
      { user_id: '00000000-0000-4000-8000-000000000002' }
    );
    expect(await handleAuthCallback(`juv://auth/callback#access_token=${ben.access_token}&refresh_token=${ben.refresh_token}`)).toBe(false);
    expect(await handleAuthCallback(stolen)).toBe(false);
    // Even with a sign-in of this app pending, the code bound to someone else's verifier is refused.
    await signInWithProvider('discord');
    expect(await handleAuthCallback(stolen)).toBe(false);
    expect(get(session)?.access_token).toBe(mine);
    expect(get(user)?.username).toBe('tess_t');
  });

  it('signs out: the session ends and the gateway goes down', async () => {
    await signOut();
    expect(get(user)).toBeNull();
    await waitFor(() => expect(get(wsStatus)).toBe('disconnected'));
  });
});
