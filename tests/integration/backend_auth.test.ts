// The sign-in service, driven by the real auth client against the real backend.
import { createClient, type AuthChangeEvent, type SupabaseClient } from '@supabase/supabase-js';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';

const AVA = '00000000-0000-4000-8000-000000000001';

let backend: Backend;

beforeAll(async () => {
  backend = await startBackend({ seed: true });
});
afterAll(async () => {
  await backend?.stop();
});

function client(): SupabaseClient {
  return createClient(backend.url, backend.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never }
  });
}

// Builds the authorize URL the way the app does (no request is made by the client).
async function authorizeUrl(provider: 'discord' | 'google', redirectTo = 'juv://auth/callback') {
  const { data, error } = await client().auth.signInWithOAuth({
    provider,
    options: { redirectTo, skipBrowserRedirect: true }
  });
  expect(error).toBeNull();
  return data.url!;
}

// Submits the provider page's form for one choice and returns the redirect's tokens.
async function signIn(choice: { user_id: string } | { name: string }, provider: 'discord' | 'google' = 'discord') {
  const page = await fetch(await authorizeUrl(provider));
  expect(page.status).toBe(200);
  const html = await page.text();
  expect(html).toContain('name="redirect_to" value="juv://auth/callback"');
  const res = await fetch(`${backend.url}/auth/v1/authorize`, {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ provider, redirect_to: 'juv://auth/callback', ...choice })
  });
  expect(res.status).toBe(303);
  const location = res.headers.get('location')!;
  expect(location.startsWith('juv://auth/callback#')).toBe(true);
  const params = new URLSearchParams(location.slice(location.indexOf('#') + 1));
  expect(params.get('token_type')).toBe('bearer');
  expect(Number(params.get('expires_in'))).toBeGreaterThan(0);
  expect(Number(params.get('expires_at'))).toBeGreaterThan(Date.now() / 1000);
  return { access_token: params.get('access_token')!, refresh_token: params.get('refresh_token')! };
}

async function rawRefresh(refresh_token: string) {
  return fetch(`${backend.url}/auth/v1/token?grant_type=refresh_token`, {
    method: 'POST',
    headers: { apikey: backend.anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ refresh_token })
  });
}

describe('sign-in through the provider page', () => {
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
    const page = await fetch(await authorizeUrl('discord', target), { redirect: 'manual' });
    expect(page.status).toBe(400);
    expect(page.headers.get('location')).toBeNull();
    const post = await fetch(`${backend.url}/auth/v1/authorize`, {
      method: 'POST',
      redirect: 'manual',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ provider: 'discord', redirect_to: target, user_id: AVA })
    });
    expect(post.status).toBe(400);
    expect(post.headers.get('location')).toBeNull();
  });

  it('the page escapes what it echoes', async () => {
    const evil = 'juv://x/"><script>alert(1)</script>';
    const res = await fetch(`${backend.url}/auth/v1/authorize?provider=discord&redirect_to=${encodeURIComponent(evil)}`);
    const html = await res.text();
    expect(html).not.toContain('<script>');
    expect(html).toContain('&lt;script&gt;');
  });

  it('an unknown provider or account is refused', async () => {
    expect((await fetch(`${backend.url}/auth/v1/authorize?provider=github&redirect_to=juv://auth/callback`)).status).toBe(400);
    const res = await fetch(`${backend.url}/auth/v1/authorize`, {
      method: 'POST',
      redirect: 'manual',
      body: new URLSearchParams({ provider: 'discord', redirect_to: 'juv://auth/callback', user_id: 'nobody' })
    });
    expect(res.status).toBe(400);
    expect(res.headers.get('location')).toBeNull();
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
