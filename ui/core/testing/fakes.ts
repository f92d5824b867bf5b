// Fakes shared by the interface unit tests: a routed fetch, a controllable WebSocket and a
// minimal Supabase client.
import { vi } from 'vitest';

export const API = 'http://api.test';

export function useTestSettings(): void {
  (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__ = {
    apiBaseUrl: API,
    supabaseUrl: 'http://sb.test',
    supabaseAnonKey: 'anon'
  };
}

export interface Call {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

type Reply = { status?: number; body?: unknown; raw?: string } | (() => Promise<Reply> | Reply);

// fetch answering "METHOD /path" from a table; unknown routes answer 404. Returns the calls made.
export function routeFetch(routes: Record<string, Reply>): Call[] {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const path = url.startsWith(API) ? url.slice(API.length) : url;
      const method = init.method ?? 'GET';
      calls.push({
        method,
        path,
        headers: (init.headers ?? {}) as Record<string, string>,
        body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined
      });
      let reply = routes[`${method} ${path}`] ?? { status: 404, body: { message: 'no route' } };
      if (typeof reply === 'function') reply = await reply();
      const r = reply as { status?: number; body?: unknown; raw?: string };
      const status = r.status ?? 200;
      const text = r.raw ?? (r.body === undefined ? '' : JSON.stringify(r.body));
      return new Response(status === 204 ? null : text, { status });
    })
  );
  return calls;
}

// A promise with its resolve/reject exposed, for replies that arrive when the test says so.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeSocket {
  static instances: FakeSocket[] = [];
  readyState = 0;
  sent: unknown[] = [];
  onopen: ((ev?: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev?: unknown) => void) | null = null;
  onerror: ((ev?: unknown) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.instances.push(this);
  }
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  // Test side:
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
  fail() {
    this.onerror?.({});
  }
  static last(): FakeSocket {
    return FakeSocket.instances[FakeSocket.instances.length - 1];
  }
}

export interface FakeChannel {
  topic: string;
  opts: unknown;
  handlers: Map<string, (m: { payload: unknown }) => void>;
  sent: unknown[];
  removed: boolean;
  on(type: string, filter: { event: string }, cb: (m: { payload: unknown }) => void): FakeChannel;
  subscribe(cb?: (status: string) => void): FakeChannel;
  send(msg: unknown): Promise<string>;
  emit(event: string, payload: unknown): void;
}

// Supabase client with the auth calls and channels this interface uses.
export function fakeSupabase() {
  const authListeners: Array<(event: string, s: unknown) => void> = [];
  const channels: FakeChannel[] = [];
  const client = {
    channels,
    storedSession: null as unknown,
    realtime: { setAuth: vi.fn() },
    auth: {
      getSession: vi.fn(async () => ({ data: { session: client.storedSession }, error: null })),
      onAuthStateChange: vi.fn((cb: (event: string, s: unknown) => void) => {
        authListeners.push(cb);
        return { data: { subscription: { unsubscribe: vi.fn() } } };
      }),
      signInWithOAuth: vi.fn(async (_args: unknown) => ({ data: { url: 'https://provider.test/authorize' }, error: null as unknown })),
      setSession: vi.fn(async (_tokens: unknown) => ({ data: {}, error: null as unknown })),
      exchangeCodeForSession: vi.fn(async (_code: string) => ({ data: {}, error: null as unknown })),
      getUser: vi.fn(async () => ({ data: { user: null as unknown }, error: null })),
      signOut: vi.fn(async () => ({ error: null as unknown }))
    },
    emitAuth(event: string, s: unknown) {
      for (const l of authListeners) l(event, s);
    },
    channel: vi.fn((topic: string, opts: unknown) => {
      const ch: FakeChannel = {
        topic,
        opts,
        handlers: new Map(),
        sent: [],
        removed: false,
        on(_type, filter, cb) {
          ch.handlers.set(filter.event, cb);
          return ch;
        },
        subscribe(cb) {
          cb?.('SUBSCRIBED');
          return ch;
        },
        async send(msg) {
          ch.sent.push(msg);
          return 'ok';
        },
        emit(event, payload) {
          ch.handlers.get(event)?.({ payload });
        }
      };
      channels.push(ch);
      return ch;
    }),
    removeChannel: vi.fn(async (ch: FakeChannel) => {
      ch.removed = true;
      return 'ok';
    })
  };
  return client;
}

export function session(id = 'u1', token = 'tok-1', extra: Record<string, unknown> = {}) {
  return {
    access_token: token,
    refresh_token: 'refresh-1',
    user: { id, email: `${id}@example.com`, created_at: '2026-01-01T00:00:00Z', user_metadata: {}, ...extra }
  };
}
