import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  cleanName,
  profileFromSession,
  handleAuthCallback,
  initAuth,
  loadProfile,
  refreshProfile,
  signInWithProvider,
  signOut,
  setSupabaseClient,
  session,
  user,
  authReady,
  needsSetup,
  SIGN_IN_PENDING_MS,
  SIGN_IN_NOT_COMPLETED,
  signInProblem,
  type AuthSession
} from './auth';
import { routeFetch, deferred, useTestSettings, fakeSupabase, session as makeSession } from './testing/fakes';
import { recall, remember } from './last-session';

let sb: ReturnType<typeof fakeSupabase>;

beforeEach(() => {
  useTestSettings();
  sb = fakeSupabase();
  setSupabaseClient(sb as never);
  session.set(null);
  user.set(null);
  needsSetup.set(false);
  authReady.set(false);
  signInProblem.set('');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  localStorage.clear();
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete (globalThis as { __JUV__?: unknown }).__JUV__;
});

const withMeta = (meta: Record<string, unknown>, email: string | null = 'jane.doe@example.com') =>
  ({ ...makeSession(), user: { id: 'u1', email, created_at: 't0', user_metadata: meta } }) as AuthSession;

const PROFILE = { id: 'u1', username: 'jane', displayName: 'Jane', avatarUrl: 'https://cdn/a.png', status: 'online', createdAt: 't0' };

describe('cleanName', () => {
  it.each([
    ['Player#1234', 'Player'],
    ['a#12#34', 'a12'],
    ['@name', 'name'],
    ["John O'Neil", "John O'Neil"],
    ['😀🔥', ''],
    ['trailing#', 'trailing'],
    ['ze\u200Bro\uFEFF wid\u200Dth', 'zero width'],
    ['  Ünïcødé_名前-1  ', 'Ünïcødé_名前-1'],
    ['<b>x</b>', 'bxb']
  ])('%s -> %s', (input, out) => expect(cleanName(input)).toBe(out));
});

describe('profileFromSession', () => {
  it('builds the fallback profile from provider data', () => {
    expect(profileFromSession(withMeta({ global_name: 'Player#1234', preferred_username: '@pl4yer', picture: 'x.png' }))).toEqual({
      id: 'u1',
      username: 'pl4yer',
      displayName: 'Player',
      avatarUrl: 'x.png',
      status: 'online',
      createdAt: 't0'
    });
  });

  it.each([
    ['empty display_name wins over full_name; the e-mail part is cleaned', { display_name: '', full_name: 'Full' }, null, 'janedoe'],
    ['emoji-only name falls back to the e-mail', { name: '🔥🔥', username: '🔥' }, null, 'jane.doe'],
    ['null display_name is skipped', { display_name: null, full_name: 'Full Name' }, 'Full Name', 'janedoe']
  ])('%s', (_n, meta, displayName, username) => {
    const p = profileFromSession(withMeta(meta));
    expect(p.displayName).toBe(displayName);
    expect(p.username).toBe(username);
  });

  it('copes with no e-mail and no metadata', () => {
    const p = profileFromSession({ access_token: 't', user: { id: 'u9' } });
    expect(p).toMatchObject({ id: 'u9', username: '', displayName: null, avatarUrl: null });
  });
});

describe('handleAuthCallback', () => {
  const signedInAsA = () => session.set({ access_token: 'token-of-a', user: { id: 'a' } });

  it('never lets a link switch the account: tokens in the link, or a code while no sign-in is pending', async () => {
    signedInAsA();
    for (const url of [
      'juv://auth/callback#access_token=B&refresh_token=B',
      'juv://auth/callback?code=code-of-b',
      'juv://auth/callback?code=code-of-b#access_token=B&refresh_token=B'
    ])
      expect(await handleAuthCallback(url)).toBe(false);
    expect(sb.auth.setSession).not.toHaveBeenCalled();
    expect(sb.auth.exchangeCodeForSession).not.toHaveBeenCalled();
    expect(get(session)?.access_token).toBe('token-of-a');
    expect(console.warn).toHaveBeenCalledTimes(3);
  });

  it.each([
    'https://evil.test/?code=c',
    'juv://other?code=c',
    'juv://auth/callbackx?code=c',
    'juv://auth/callback',
    'juv://auth/callback#code=c',
    'juv://auth/callback?code=',
    'juv://auth/callback?code=c#access_token=a&refresh_token=r'
  ])('ignores %s even while a sign-in is pending', async (url) => {
    await signInWithProvider('discord');
    expect(await handleAuthCallback(url)).toBe(false);
    expect(sb.auth.exchangeCodeForSession).not.toHaveBeenCalled();
  });

  it('exchanges the code of the sign-in it started, once', async () => {
    await signInWithProvider('discord');
    expect(await handleAuthCallback('juv://auth/callback?code=c%2B1')).toBe(true);
    expect(sb.auth.exchangeCodeForSession).toHaveBeenCalledWith('c+1');
    expect(await handleAuthCallback('juv://auth/callback?code=c2')).toBe(false);
    expect(sb.auth.exchangeCodeForSession).toHaveBeenCalledTimes(1);
  });

  it('a started sign-in stops waiting after a while, and when the provider reports an error', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      await signInWithProvider('discord');
      vi.setSystemTime(Date.now() + SIGN_IN_PENDING_MS + 1);
      expect(await handleAuthCallback('juv://auth/callback?code=late')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
    await signInWithProvider('google');
    expect(await handleAuthCallback('juv://auth/callback?error=access_denied&error_description=denied')).toBe(false);
    expect(await handleAuthCallback('juv://auth/callback?code=after-error')).toBe(false);
    expect(sb.auth.exchangeCodeForSession).not.toHaveBeenCalled();
  });

  it('returns false when the code is refused, and the sign-in is over', async () => {
    await signInWithProvider('discord');
    sb.auth.exchangeCodeForSession.mockResolvedValueOnce({ data: {}, error: new Error('bad_code_verifier') });
    expect(await handleAuthCallback('juv://auth/callback?code=c')).toBe(false);
    expect(await handleAuthCallback('juv://auth/callback?code=c')).toBe(false);
    expect(sb.auth.exchangeCodeForSession).toHaveBeenCalledTimes(1);
  });
});

describe('a sign-in that comes back without a session', () => {
  it('tells a user who is signing in, until the next start; a signed-in user is left alone', async () => {
    await signInWithProvider('discord');
    sb.auth.exchangeCodeForSession.mockResolvedValueOnce({ data: {}, error: new Error('bad_code_verifier') });
    await handleAuthCallback('juv://auth/callback?code=c');
    expect(get(signInProblem)).toBe(SIGN_IN_NOT_COMPLETED);
    await signInWithProvider('discord');
    expect(get(signInProblem)).toBe('');
    await handleAuthCallback('juv://auth/callback?error=access_denied&error_description=You%20said%20no');
    expect(get(signInProblem)).toBe('Sign-in failed: You said no');

    signInProblem.set('');
    session.set({ access_token: 'token-of-a', user: { id: 'a' } } as never);
    await handleAuthCallback('juv://auth/callback#access_token=B&refresh_token=B');
    expect(get(signInProblem)).toBe('');
  });

  // A plain browser returns from the provider to the page itself, the code in its address.
  it.each([
    ['/?code=c1&state=s', true, '/', ''],
    ['/friends?code=c1&tab=all#top', true, '/friends?tab=all#top', ''],
    ['/?code=c1', false, '/', SIGN_IN_NOT_COMPLETED],
    ['/?error=access_denied&error_description=Denied', true, '/', 'Sign-in failed: Denied']
  ])('in a browser, start-up completes the return to %s (started here: %s)', async (address, started, left, problem) => {
    if (started) await signInWithProvider('google');
    window.history.replaceState(null, '', address);
    await initAuth();
    const exchanged = started && address.includes('code=');
    expect(sb.auth.exchangeCodeForSession.mock.calls).toEqual(exchanged ? [['c1']] : []);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(left);
    expect(get(signInProblem)).toBe(problem);
    expect(get(authReady)).toBe(true);
  });
});

describe('profile loading', () => {
  it('sets needsSetup with the fallback profile on 404, and not on other failures', async () => {
    routeFetch({ 'GET /users/me': { status: 404, body: { message: 'no profile' } } });
    const s = withMeta({ name: 'Jane' });
    await loadProfile(s);
    expect(get(session)).toBe(s);
    expect(get(needsSetup)).toBe(true);
    expect(get(user)).toMatchObject({ id: 'u1', displayName: 'Jane' });
    expect(get(user)?.flags).toBeUndefined();

    routeFetch({ 'GET /users/me': { status: 503 } });
    await loadProfile(s);
    expect(get(needsSetup)).toBe(false);
    expect(get(user)?.username).toBe('janedoe');
  });

  it.each([
    ['relative avatar', '/a.png', 1],
    ['empty avatar', '', 1],
    ['http avatar', 'https://cdn/a.png', 0]
  ])('back-fills the provider avatar for a %s', async (_n, avatarUrl, patches) => {
    const calls = routeFetch({ 'GET /users/me': { body: { ...PROFILE, avatarUrl } }, 'PATCH /users/me': { status: 204 } });
    await loadProfile(withMeta({ avatar_url: 'https://provider/p.png' }));
    const sent = calls.filter((c) => c.method === 'PATCH');
    expect(sent).toHaveLength(patches);
    if (patches) {
      expect(sent[0].body).toEqual({ avatarUrl: 'https://provider/p.png' });
      expect(get(user)?.avatarUrl).toBe('https://provider/p.png');
    }
  });

  it('asks the auth service for a fresh avatar when the session has none', async () => {
    sb.auth.getUser.mockResolvedValueOnce({ data: { user: { user_metadata: { picture: 'https://fresh/p.png' } } }, error: null });
    routeFetch({ 'GET /users/me': { body: { ...PROFILE, avatarUrl: null } }, 'PATCH /users/me': { status: 500 } });
    await loadProfile(withMeta({ picture: 'not-a-url' }));
    expect(get(user)?.avatarUrl).toBe('https://fresh/p.png');
  });

  it('refreshProfile keeps the previous profile on failure', async () => {
    user.set(PROFILE as never);
    needsSetup.set(true);
    routeFetch({ 'GET /users/me': { status: 500 } });
    await refreshProfile();
    expect(get(user)).toBe(PROFILE);
    expect(get(needsSetup)).toBe(true);
    routeFetch({ 'GET /users/me': { body: { ...PROFILE, username: 'new' } } });
    await refreshProfile();
    expect(get(user)?.username).toBe('new');
    expect(get(needsSetup)).toBe(false);
  });
});

describe('initAuth and the auth-state subscription', () => {
  it('restores a stored session before authReady, then follows changes', async () => {
    const s = withMeta({});
    sb.storedSession = s;
    routeFetch({ 'GET /users/me': { body: PROFILE } });
    await initAuth();
    expect(get(user)).toEqual(PROFILE);
    expect(get(authReady)).toBe(true);

    const refreshed = { ...s, access_token: 'tok-2' };
    sb.emitAuth('TOKEN_REFRESHED', refreshed);
    expect(get(session)).toBe(refreshed);
    expect(sb.auth.getSession).toHaveBeenCalledTimes(1);

    needsSetup.set(true);
    sb.emitAuth('SIGNED_OUT', null);
    expect([get(session), get(user), get(needsSetup)]).toEqual([null, null, false]);
  });

  it('loads the profile on SIGNED_IN', async () => {
    const calls = routeFetch({ 'GET /users/me': { body: PROFILE } });
    await initAuth();
    expect(get(authReady)).toBe(true);
    expect(calls).toHaveLength(0);
    sb.emitAuth('SIGNED_IN', withMeta({}));
    await vi.waitFor(() => expect(get(user)).toEqual(PROFILE));
  });
});

describe('start-up from the last session', () => {
  const NEWER = { ...PROFILE, displayName: 'Jane D.' };

  it('draws the kept profile before the backend answers, then takes the answer; another user gets none of it', async () => {
    routeFetch({ 'GET /users/me': { body: PROFILE } });
    await loadProfile(withMeta({}));
    user.set(null);

    const reply = deferred<{ body: unknown }>();
    sb.storedSession = withMeta({});
    routeFetch({ 'GET /users/me': () => reply.promise });
    await initAuth();
    expect([get(user), get(authReady), get(needsSetup)]).toEqual([PROFILE, true, false]);
    reply.resolve({ body: NEWER });
    await vi.waitFor(() => expect(get(user)).toEqual(NEWER));

    // Someone else's stored session waits for its own profile.
    user.set(null);
    authReady.set(false);
    sb.storedSession = { ...withMeta({}), user: { id: 'u2', email: null, created_at: 't0', user_metadata: {} } } as AuthSession;
    const other = { ...PROFILE, id: 'u2', username: 'max' };
    routeFetch({ 'GET /users/me': { body: other } });
    await initAuth();
    expect(get(user)).toEqual(other);
  });

  it.each([
    ['offline: the kept profile stays', { status: 0 }, PROFILE, false],
    ['no profile any more: set-up', { status: 404, body: { message: 'not found' } }, 'fallback', true]
  ])('when the refresh fails, %s', async (_n, failure, shown, setup) => {
    remember('profile', 'u1', PROFILE);
    sb.storedSession = withMeta({ full_name: 'Jane' });
    routeFetch({ 'GET /users/me': failure.status === 0 ? () => Promise.reject(new TypeError('offline')) : failure });
    await initAuth();
    await vi.waitFor(() => expect(get(needsSetup)).toBe(setup));
    await new Promise((r) => setTimeout(r, 0));
    expect(get(user)).toEqual(shown === 'fallback' ? profileFromSession(withMeta({ full_name: 'Jane' })) : shown);
    expect(recall('profile', 'u1')).toEqual(setup ? null : PROFILE);
  });

  it('signing out forgets it', async () => {
    remember('profile', 'u1', PROFILE);
    remember('servers', 'u1', []);
    await signOut();
    expect([recall('profile', 'u1'), recall('servers', 'u1')]).toEqual([null, null]);
  });
});

describe('sign-in and sign-out', () => {
  it('inside the desktop shell hands the provider page to the system browser', async () => {
    const invoke = vi.fn(async () => null);
    (globalThis as { __JUV__?: unknown }).__JUV__ = { invoke, on: () => () => {} };
    await signInWithProvider('discord');
    expect(sb.auth.signInWithOAuth).toHaveBeenCalledWith({
      provider: 'discord',
      options: { redirectTo: 'juv://auth/callback', skipBrowserRedirect: true }
    });
    expect(invoke).toHaveBeenCalledWith('plugin:opener|open_url', { url: 'https://provider.test/authorize' });
  });

  it('in a browser redirects back to the page origin and raises the client error', async () => {
    const failure = new Error('provider disabled');
    sb.auth.signInWithOAuth.mockResolvedValueOnce({ data: { url: '' }, error: failure });
    await expect(signInWithProvider('google')).rejects.toBe(failure);
    expect(sb.auth.signInWithOAuth).toHaveBeenCalledWith({ provider: 'google', options: { redirectTo: window.location.origin } });
  });

  it('signOut clears the stores only when the auth client succeeds', async () => {
    session.set(makeSession() as never);
    user.set(PROFILE as never);
    sb.auth.signOut.mockResolvedValueOnce({ error: new Error('offline') });
    await expect(signOut()).rejects.toThrow('offline');
    expect(get(user)).toBe(PROFILE);
    await signOut();
    expect([get(user), get(session)]).toEqual([null, null]);
  });
});

describe('a misconfigured auth client', () => {
  it('still finishes start-up, and sign-in reports the problem', async () => {
    setSupabaseClient(null);
    (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__ = { supabaseUrl: 'http://sb.test', supabaseAnonKey: '' };
    await initAuth();
    expect(get(authReady)).toBe(true);
    await expect(signInWithProvider('google')).rejects.toThrow();
  });
});
