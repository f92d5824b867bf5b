/**
 * Talking to a running backend over HTTP the way the interface and the system browser do.
 *
 *   const api = restApi(() => backend.url);
 *   const servers = await api<{ id: string }[]>(token, 'GET', '/servers/me');
 *   const callback = await authorizeCallback(`${backend.url}/auth/v1/authorize`, { user_id: AVA });
 */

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
 * Signs in at the backend's provider page the way the system browser would, by posting its
 * form, and returns the callback URL the page redirects to (the tokens are in its fragment).
 * `authorizeUrl` is the page's address as the interface opens it, or just
 * `${backend.url}/auth/v1/authorize`; its provider and redirect_to query fields are kept
 * (default discord and juv://auth/callback). `form` holds the choice: { user_id } for a demo
 * account, { name } for a new one. Throws unless the page answers 303 with a location.
 */
export async function authorizeCallback(authorizeUrl: string, form: Record<string, string>): Promise<string> {
  const url = new URL(authorizeUrl);
  const body = new URLSearchParams({
    provider: url.searchParams.get('provider') ?? 'discord',
    redirect_to: url.searchParams.get('redirect_to') ?? 'juv://auth/callback',
    ...form
  });
  const res = await fetch(`${url.origin}${url.pathname}`, { method: 'POST', body, redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 303 || !location) throw new Error(`authorize answered ${res.status}: ${await res.text()}`);
  return location;
}
