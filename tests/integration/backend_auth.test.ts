// The sign-in service, driven by the real auth client against the real backend.
import { createClient, type AuthChangeEvent, type SupabaseClient } from '@supabase/supabase-js';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';
import { authorizeCallback, pkceAuthorizeUrl, pkcePair } from '../support/api';
import { startStandInProvider } from '../support/oauth_provider';

const AVA = '00000000-0000-4000-8000-000000000001';

let backend: Backend;

beforeAll(async () => {
  backend = await startBackend({ seed: true });
});
afterAll(async () => {
  await backend?.stop();
});

function client(b: Backend = backend): SupabaseClient {
  return createClient(b.url, b.anonKey, {
    auth: { flowType: 'pkce', persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never }
  });
}

// Builds the authorize URL the way the app does: the client keeps the verifier and puts its
// challenge in the URL (no request is made).
async function authorizeUrl(sb: SupabaseClient, provider: 'discord' | 'google', redirectTo = 'juv://auth/callback') {
  const { data, error } = await sb.auth.signInWithOAuth({
    provider,
    options: { redirectTo, skipBrowserRedirect: true }
  });
  expect(error).toBeNull();
  return data.url!;
}

// One sign-in as the app runs it: start with a client, choose on the picker, then exchange the
// code from the callback with the same client. Returns the session's tokens.
async function signIn(choice: { user_id: string } | { name: string }, provider: 'discord' | 'google' = 'discord') {
  const sb = client();
  const url = await authorizeUrl(sb, provider);
  expect(new URL(url).searchParams.get('code_challenge_method')).toBe('s256');
  const callback = await authorizeCallback(url, choice);
  // The address carries a one-time code, never tokens.
  expect(callback).toMatch(/^juv:\/\/auth\/callback\?code=[0-9a-f]{32}$/);
  const { data, error } = await sb.auth.exchangeCodeForSession(new URL(callback).searchParams.get('code')!);
  expect(error).toBeNull();
  const s = data.session!;
  expect(s.token_type).toBe('bearer');
  expect(s.expires_at).toBeGreaterThan(Date.now() / 1000);
  return { access_token: s.access_token, refresh_token: s.refresh_token };
}

async function rawExchange(code: string, verifier: string) {
  return fetch(`${backend.url}/auth/v1/token?grant_type=pkce`, {
    method: 'POST',
    headers: { apikey: backend.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ auth_code: code, code_verifier: verifier })
  });
}

async function rawRefresh(refresh_token: string) {
  return fetch(`${backend.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: backend.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token })
  });
}

describe('sign-in at the demo picker', () => {
  it('yields tokens that setSession accepts, and getUser returns the provider metadata', async () => {
    const tokens = await signIn({ user_id: AVA });
    const sb = client();
    const events: AuthChangeEvent[] = [];
    sb.auth.onAuthStateChange((event) => {
      events.push(event);
    });
    const { data, error } = await sb.auth.setSession(tokens);
    expect(error).toBeNull();
    expect(data.session?.user.id).toBe(AVA);
    expect(events).toContain('SIGNED_IN');

    const { data: u, error: ue } = await sb.auth.getUser();
    expect(ue).toBeNull();
    expect(u.user?.email).toBe('ava@demo.juv.test');
    expect(u.user?.app_metadata.provider).toBe('discord');
    expect(u.user?.user_metadata).toMatchObject({
      full_name: 'Ava Lindqvist',
      name: 'Ava Lindqvist',
      preferred_username: 'ava_lind',
      email: 'ava@demo.juv.test'
    });

    // The access token is what the REST API accepts.
    const me = await fetch(`${backend.url}/users/me`, { headers: { authorization: `Bearer ${tokens.access_token}` } });
    expect(me.status).toBe(200);
  });

  it('signs in a typed name as a new identity and keeps the name as text', async () => {
    const name = `Zoë <b>"Q"</b> ${Date.now()}`;
    const tokens = await signIn({ name }, 'google');
    const sb = client();
    await sb.auth.setSession(tokens);
    const { data } = await sb.auth.getUser();
    expect(data.user?.app_metadata.provider).toBe('google');
    expect(data.user?.user_metadata.full_name).toBe(name);
    expect(data.user?.user_metadata.preferred_username).toMatch(/^[a-z0-9_]+$/);
    // The same name at the same provider is the same identity again.
    const again = await signIn({ name }, 'google');
    const sb2 = client();
    await sb2.auth.setSession(again);
    expect((await sb2.auth.getUser()).data.user?.id).toBe(data.user?.id);
    // No profile yet: the app goes to account set-up.
    const me = await fetch(`${backend.url}/users/me`, { headers: { authorization: `Bearer ${tokens.access_token}` } });
    expect(me.status).toBe(404);
  });

  it('takes a name as typed: names differing in case or punctuation are different accounts', async () => {
    const base = `Nova Player ${Date.now()}`;
    const ids = new Set<string>();
    for (const name of [base, base.toLowerCase(), base.replace(' ', '.'), base]) {
      const sb = client();
      await sb.auth.setSession(await signIn({ name }));
      ids.add((await sb.auth.getUser()).data.user!.id);
    }
    expect(ids.size).toBe(3);
  });

  it('says on the page that it is a demo picker', async () => {
    const html = await (await fetch(await authorizeUrl(client(), 'discord'))).text();
    expect(html).toContain('Demo sign-in: this backend was started with --seed on a loopback address');
    expect(html).toContain('Ava Lindqvist');
  });
});

describe('the code goes only to the app that started the sign-in', () => {
  it('a code is refused with another verifier, and works once', async () => {
    const attacker = pkcePair();
    const victim = pkcePair();
    const code = async () =>
      new URL(await authorizeCallback(pkceAuthorizeUrl(backend.url, attacker.challenge), { user_id: AVA })).searchParams.get(
        'code'
      )!;

    // The victim's app holds another verifier: the code is refused, and spent.
    const stolen = await code();
    const wrong = await rawExchange(stolen, victim.verifier);
    expect(wrong.status).toBe(400);
    expect((await wrong.json()).error_code).toBe('bad_code_verifier');
    expect((await rawExchange(stolen, attacker.verifier)).status).toBe(404);

    const fresh = await code();
    const ok = await rawExchange(fresh, attacker.verifier);
    expect(ok.status).toBe(200);
    expect((await ok.json()).user.id).toBe(AVA);
    const again = await rawExchange(fresh, attacker.verifier);
    expect((await again.json()).error_code).toBe('flow_state_not_found');
  });

  it('a sign-in without an S256 proof key is refused, and the picker form needs a live flow', async () => {
    const { challenge } = pkcePair();
    const base = `${backend.url}/auth/v1/authorize?provider=discord&redirect_to=juv%3A%2F%2Fauth%2Fcallback`;
    for (const query of ['', `&code_challenge=${challenge}&code_challenge_method=plain`, '&code_challenge=short&code_challenge_method=s256']) {
      const res = await fetch(base + query, { redirect: 'manual' });
      expect(res.status).toBe(400);
      expect(await res.text()).not.toContain('name="flow"');
    }
    for (const flow of ['', '00112233445566778899aabbccddeeff']) {
      const post = await fetch(`${backend.url}/auth/v1/authorize`, {
        method: 'POST',
        redirect: 'manual',
        body: new URLSearchParams({ flow, user_id: AVA })
      });
      expect(post.status).toBe(400);
      expect(post.headers.get('location')).toBeNull();
    }
    // A flow is used up by its sign-in.
    const url = pkceAuthorizeUrl(backend.url, challenge);
    const flow = /name="flow" value="([0-9a-f]+)"/.exec(await (await fetch(url)).text())![1];
    const post = () =>
      fetch(`${backend.url}/auth/v1/authorize`, { method: 'POST', redirect: 'manual', body: new URLSearchParams({ flow, user_id: AVA }) });
    expect((await post()).status).toBe(303);
    expect((await post()).status).toBe(400);
  });
});

describe('refresh tokens', () => {
  it('rotate: each works once, and reusing a spent one ends the sign-in', async () => {
    const tokens = await signIn({ user_id: AVA });
    const sb = client();
    await sb.auth.setSession(tokens);
    const { data, error } = await sb.auth.refreshSession();
    expect(error).toBeNull();
    const next = data.session!;
    expect(next.refresh_token).not.toBe(tokens.refresh_token);
    expect(next.user.id).toBe(AVA);

    // The spent token is refused...
    const reuse = await rawRefresh(tokens.refresh_token);
    expect(reuse.status).toBe(400);
    expect((await reuse.json()).error_code).toBe('refresh_token_already_used');
    // ...and its whole family with it, including the token that replaced it.
    const successor = await rawRefresh(next.refresh_token);
    expect(successor.status).toBe(400);
    const user = await fetch(`${backend.url}/auth/v1/user`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${next.access_token}` }
    });
    expect(user.status).toBe(403);
  });

  it('an unknown refresh token is refused through the client', async () => {
    const sb = client();
    const { error } = await sb.auth.refreshSession({ refresh_token: 'not-a-token' });
    expect(error?.message).toMatch(/Refresh Token/);
  });
});

describe('sign-out', () => {
  it('revokes every session of the account (global scope)', async () => {
    const first = await signIn({ user_id: AVA });
    const second = await signIn({ user_id: AVA });
    const sb = client();
    await sb.auth.setSession(first);
    const { error } = await sb.auth.signOut();
    expect(error).toBeNull();
    expect((await sb.auth.getSession()).data.session).toBeNull();
    for (const t of [first, second]) {
      expect((await rawRefresh(t.refresh_token)).status).toBe(400);
      const user = await fetch(`${backend.url}/auth/v1/user`, {
        headers: { apikey: backend.anonKey, authorization: `Bearer ${t.access_token}` }
      });
      expect(user.status).toBe(403);
      // The REST API refuses the signed-out access token too, before it expires.
      const me = await fetch(`${backend.url}/users/me`, { headers: { authorization: `Bearer ${t.access_token}` } });
      expect(me.status).toBe(401);
    }
  });

  it('local scope ends only the current session', async () => {
    const first = await signIn({ user_id: AVA });
    const second = await signIn({ user_id: AVA });
    const sb = client();
    await sb.auth.setSession(first);
    expect((await sb.auth.signOut({ scope: 'local' })).error).toBeNull();
    expect((await rawRefresh(first.refresh_token)).status).toBe(400);
    expect((await rawRefresh(second.refresh_token)).status).toBe(200);
  });
});

describe('refusals', () => {
  it.each([
    'https://evil.example/callback',
    'juv://evil/callback',
    'juv://auth/callbackx',
    'juv://auth/callback#access_token=x',
    'app://localhost.evil.example',
    'app://user@localhost',
    'http://127.0.0.1:5173/',
    'javascript:alert(1)'
  ])('redirect_to %s is refused and never followed', async (target) => {
    const page = await fetch(await authorizeUrl(client(), 'discord', target), { redirect: 'manual' });
    expect(page.status).toBe(400);
    expect(page.headers.get('location')).toBeNull();
    expect(await page.text()).not.toContain('name="flow"');
  });

  it('the page escapes what it echoes', async () => {
    const evil = 'juv://x/"><script>alert(1)</script>';
    const res = await fetch(`${backend.url}/auth/v1/authorize?provider=discord&redirect_to=${encodeURIComponent(evil)}`);
    const html = await res.text();
    expect(html).not.toContain('<script>');
    expect(html).toContain('&lt;script&gt;');
  });

  it('an unknown provider or account is refused', async () => {
    const { challenge } = pkcePair();
    expect((await fetch(pkceAuthorizeUrl(backend.url, challenge, 'github'))).status).toBe(400);
    await expect(authorizeCallback(pkceAuthorizeUrl(backend.url, challenge), { user_id: 'nobody' })).rejects.toThrow(
      /authorize answered 400/
    );
  });

  it('calls without the anonymous key are refused', async () => {
    const { access_token } = await signIn({ user_id: AVA });
    const none = await fetch(`${backend.url}/auth/v1/user`, { headers: { authorization: `Bearer ${access_token}` } });
    expect(none.status).toBe(401);
    const wrong = await fetch(`${backend.url}/auth/v1/user`, {
      headers: { apikey: backend.tokenFor(AVA), authorization: `Bearer ${access_token}` }
    });
    expect(wrong.status).toBe(401);
    const forged = await fetch(`${backend.url}/auth/v1/user`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${backend.anonKey}` }
    });
    expect(forged.status).toBe(403);
  });
});

describe('without the demo picker', () => {
  it.each([
    ['not seeded', {}],
    ['seeded, with a public URL that is not loopback', { seed: true, args: ['--public-url', 'http://chat.juv.example'] }]
  ])('%s: no provider is set up, and the picker form is refused', async (_name, options) => {
    const be = await startBackend(options);
    try {
      const { challenge } = pkcePair();
      const page = await fetch(pkceAuthorizeUrl(be.url, challenge), { redirect: 'manual' });
      expect(page.status).toBe(503);
      const html = await page.text();
      expect(html).toContain('Sign-in with Discord is not set up on this server.');
      expect(html).not.toContain('Ava Lindqvist');
      const post = await fetch(`${be.url}/auth/v1/authorize`, {
        method: 'POST',
        redirect: 'manual',
        body: new URLSearchParams({ provider: 'discord', redirect_to: 'juv://auth/callback', user_id: AVA })
      });
      expect(post.status).toBe(403);
      expect(post.headers.get('location')).toBeNull();
    } finally {
      await be.stop();
    }
  });
});

describe('sign-in at an outside provider (a stand-in on loopback)', () => {
  const SECRET = 'stand-in-client-secret-1f2e3d';
  let idp: Awaited<ReturnType<typeof startStandInProvider>>;
  let be: Backend;

  beforeAll(async () => {
    idp = await startStandInProvider({ clientId: 'juv-test-client', clientSecret: SECRET });
    be = await startBackend({ seed: true, env: { ...idp.env('discord'), ...idp.env('google') } });
  });
  afterAll(async () => {
    await be?.stop();
    await idp?.close();
  });

  const appClient = () => client(be);

  // Follows the browser's hops from the app's authorize URL until the juv:// callback (or a
  // page that ends the journey) and returns them.
  async function browse(url: string) {
    const hops: { url: string; status: number; location: string | null; body: string }[] = [];
    for (let i = 0; i < 5 && url.startsWith('http'); i++) {
      const res = await fetch(url, { redirect: 'manual' });
      const location = res.headers.get('location');
      hops.push({ url, status: res.status, location, body: await res.text() });
      if (!location) break;
      url = location;
    }
    return hops;
  }

  async function signInAtProvider(provider: 'discord' | 'google') {
    const sb = appClient();
    const { data } = await sb.auth.signInWithOAuth({ provider, options: { redirectTo: 'juv://auth/callback', skipBrowserRedirect: true } });
    const hops = await browse(data.url!);
    const callback = hops.at(-1)!.location ?? '';
    expect(callback, JSON.stringify(hops.map((h) => [h.status, h.body.slice(0, 200)]))).toMatch(/^juv:\/\/auth\/callback\?code=/);
    const { data: signedIn, error } = await sb.auth.exchangeCodeForSession(new URL(callback).searchParams.get('code')!);
    expect(error).toBeNull();
    return { hops, session: signedIn.session! };
  }

  it('runs the authorization code flow and maps each provider account to one user', async () => {
    idp.signInAs({ id: '80351110224678912', username: 'ricky', global_name: 'Ricky R', avatar: 'a1b2c3', email: 'ricky@example.test', verified: true });
    const { hops, session } = await signInAtProvider('discord');
    // The backend sent the browser to the provider with its client id and a state, no secret.
    const toProvider = new URL(hops[0].location!);
    expect(toProvider.origin + toProvider.pathname).toBe(`${idp.url}/authorize`);
    expect(toProvider.searchParams.get('client_id')).toBe('juv-test-client');
    expect(toProvider.searchParams.get('redirect_uri')).toBe(`${be.url}/auth/v1/callback`);
    expect(toProvider.searchParams.get('state')).toMatch(/^[0-9a-f]{32}$/);
    expect(hops[0].location).not.toContain(SECRET);
    // The code was exchanged with the secret in the form body, and the account read with its token.
    const token = idp.requests.find((r) => r.path === '/token')!;
    expect(token.fields).toMatchObject({ grant_type: 'authorization_code', client_secret: SECRET, redirect_uri: `${be.url}/auth/v1/callback` });
    expect(idp.requests.find((r) => r.path === '/userinfo')!.authorization).toMatch(/^Bearer [0-9a-f]{32}$/);

    expect(session.user.app_metadata.provider).toBe('discord');
    expect(session.user.email).toBe('ricky@example.test');
    expect(session.user.user_metadata).toMatchObject({
      full_name: 'Ricky R',
      preferred_username: 'ricky',
      provider_id: '80351110224678912',
      avatar_url: 'https://cdn.discordapp.com/avatars/80351110224678912/a1b2c3.png'
    });
    const me = await fetch(`${be.url}/users/me`, { headers: { authorization: `Bearer ${session.access_token}` } });
    expect(me.status).toBe(404);

    // The same account is the same user; another account, or the same id at another provider, is not.
    expect((await signInAtProvider('discord')).session.user.id).toBe(session.user.id);
    idp.signInAs({ id: '80351110224678913', username: 'other', email: 'ricky@example.test', verified: false });
    const other = (await signInAtProvider('discord')).session;
    expect(other.user.id).not.toBe(session.user.id);
    expect(other.user.email).toBe('');
    idp.signInAs({ sub: '80351110224678912', name: 'Ricky G', email: 'ricky@example.test', email_verified: true, picture: 'https://lh3.example/p.png' });
    const google = (await signInAtProvider('google')).session;
    expect(google.user.id).not.toBe(session.user.id);
    expect(google.user.user_metadata).toMatchObject({ full_name: 'Ricky G', picture: 'https://lh3.example/p.png' });

    // The client secret and the provider's tokens never reach the log.
    const tokens = idp.requests.filter((r) => r.path === '/userinfo').map((r) => r.authorization!.slice(7));
    for (const secret of [SECRET, ...tokens]) expect(be.stderr()).not.toContain(secret);
  });

  it('ends without a code when the state is replayed, the person declines, or the provider fails', async () => {
    idp.signInAs({ id: '1001', username: 'replay' });
    const { hops } = await signInAtProvider('discord');
    const replay = await fetch(hops[1].location!, { redirect: 'manual' });
    expect(replay.status).toBe(400);
    expect(replay.headers.get('location')).toBeNull();
    expect(await replay.text()).toContain('This sign-in has expired or was already used.');

    const start = async () => {
      const { data } = await appClient().auth.signInWithOAuth({ provider: 'discord', options: { redirectTo: 'juv://auth/callback', skipBrowserRedirect: true } });
      return browse(data.url!);
    };
    idp.deny();
    let end = (await start()).at(-1)!;
    expect([end.status, end.location]).toEqual([400, null]);
    expect(end.body).toContain('The sign-in was not completed at Discord.');

    idp.failNextToken(500);
    end = (await start()).at(-1)!;
    expect([end.status, end.location]).toEqual([502, null]);
    expect(end.body).toContain('Discord did not confirm the sign-in.');
    expect(be.stderr()).toMatch(/Provider sign-in failed .*the token endpoint answered 500 server_error/);
  });

  it('uses the provider and not the demo picker, although the backend is seeded', async () => {
    const { challenge } = pkcePair();
    const res = await fetch(pkceAuthorizeUrl(be.url, challenge, 'google'), { redirect: 'manual' });
    expect(res.status).toBe(302);
    expect(res.headers.get('location')!.startsWith(`${idp.url}/authorize?`)).toBe(true);
  });
});
