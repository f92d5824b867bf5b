/**
 * Talking to a running backend over HTTP the way the interface and the system browser do.
 *
 *   const api = restApi(() => backend.url);
 *   const servers = await api<{ id: string }[]>(token, 'GET', '/servers/me');
 *   const callback = await authorizeCallback(authorizeUrlTheAppOpened, { user_id: AVA });
 *   const { access_token } = await signInSession(backend.url, backend.anonKey, { user_id: AVA });
 */
import { createHash, randomBytes } from 'node:crypto';

export type RestCall = <T>(token: string, method: string, path: string, body?: unknown) => Promise<T>;

/**
 * A caller of the REST API at `baseUrl()` (read at each call, so it may name a backend that a
 * hook starts later). It sends the user's bearer token, `headers()` when given, and a JSON body
 * when there is one; it answers the parsed JSON reply, or null for an empty one (204), and
 * throws with the method, path, status and reply on any status outside 2xx.
 */
export function restApi(baseUrl: () => string, headers: () => Record<string, string> = () => ({})): RestCall {
  return async <T>(token: string, method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(baseUrl() + path, {
      method,
      headers: {
        Authorization: `Bearer ${token}`,
        ...headers(),
        ...(body ? { 'Content-Type': 'application/json' } : {})
      },
      body: body ? JSON.stringify(body) : undefined
    });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    return (text ? JSON.parse(text) : null) as T;
  };
}

/**
 * Signs in at the backend's demo account picker the way the system browser would, and returns
 * the callback URL it redirects to (juv://auth/callback?code=…). `authorizeUrl` is the address
 * the app opens to start a sign-in (with its code challenge; see `pkceAuthorizeUrl` for one made
 * here): its page is loaded, then its form is posted with the page's flow and `form`, the
 * choice: { user_id } for a demo account, { name } for an account of that name. Throws unless
 * the page answers 200 and the form 303 with a location.
 */
export async function authorizeCallback(authorizeUrl: string, form: Record<string, string>): Promise<string> {
  const page = await fetch(authorizeUrl, { redirect: 'manual' });
  const html = await page.text();
  const flow = /name="flow" value="([0-9a-f]+)"/.exec(html)?.[1];
  if (page.status !== 200 || !flow) throw new Error(`the sign-in page answered ${page.status}: ${html.slice(0, 300)}`);
  const url = new URL(authorizeUrl);
  const body = new URLSearchParams({ flow, ...form });
  const res = await fetch(`${url.origin}${url.pathname}`, { method: 'POST', body, redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 303 || !location) throw new Error(`authorize answered ${res.status}: ${await res.text()}`);
  return location;
}

/** A PKCE verifier and its S256 challenge. */
export function pkcePair(): { verifier: string; challenge: string } {
  const verifier = randomBytes(48).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

/** The address that starts a sign-in at `backendUrl` with `challenge`, as the app builds it. */
export function pkceAuthorizeUrl(backendUrl: string, challenge: string, provider = 'discord'): string {
  const q = new URLSearchParams({
    provider,
    redirect_to: 'juv://auth/callback',
    code_challenge: challenge,
    code_challenge_method: 's256'
  });
  return `${backendUrl}/auth/v1/authorize?${q}`;
}

export interface SignedIn {
  access_token: string;
  refresh_token: string;
  user: { id: string; email?: string; user_metadata?: Record<string, unknown> };
}

/**
 * A whole sign-in at the demo picker outside any app: starts it with a fresh verifier, picks
 * `form`, and exchanges the code (POST /auth/v1/token?grant_type=pkce). Answers the session.
 */
export async function signInSession(backendUrl: string, anonKey: string, form: Record<string, string>): Promise<SignedIn> {
  const { verifier, challenge } = pkcePair();
  const callback = await authorizeCallback(pkceAuthorizeUrl(backendUrl, challenge), form);
  const code = new URL(callback).searchParams.get('code');
  const res = await fetch(`${backendUrl}/auth/v1/token?grant_type=pkce`, {
    method: 'POST',
    headers: { apikey: anonKey, 'content-type': 'application/json' },
    body: JSON.stringify({ auth_code: code, code_verifier: verifier })
  });
  if (!res.ok) throw new Error(`the code exchange answered ${res.status}: ${await res.text()}`);
  return (await res.json()) as SignedIn;
}
