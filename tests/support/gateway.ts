/**
 * REST calls, users and gateway sockets against a backend started by startBackend, for Node
 * tests that drive the backend directly.
 *
 *   const call = restCaller(() => be.url);
 *   const r = await call(token, 'POST', '/servers', { name: 'x' });   // { status, body, headers }
 *   const ava = await makeUser(be, call, 'Ava');                      // a set-up user with access
 *   const g = await GatewayClient.open(be.wsUrl, ava.token);
 *   await g.waitFor((m) => m.type === 'dm_message');
 *   await g.settle();                    // everything sent before now has arrived
 */
import { expect } from 'vitest';
import WebSocket from 'ws';
import type { Backend } from './backend';

export interface Res {
  status: number;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  body: any;
  headers: Headers;
}

export type RestCaller = (token: string | null, method: string, path: string, body?: unknown) => Promise<Res>;

/** A REST caller that never throws on a status: it answers status, parsed body and headers. */
export function restCaller(baseUrl: () => string): RestCaller {
  return async (token, method, path, body) => {
    const headers: Record<string, string> = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    let payload: string | undefined;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = typeof body === 'string' ? body : JSON.stringify(body);
    }
    const r = await fetch(`${baseUrl()}${path}`, { method, headers, body: payload });
    const text = await r.text();
    let parsed: unknown = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      parsed = text;
    }
    return { status: r.status, body: parsed, headers: r.headers };
  };
}

export interface TestUser {
  id: string;
  token: string;
  username: string;
}

let counter = 0;

/** A new profile (set up, with access unless `access` is false) and a token for it. */
export async function makeUser(be: Backend, call: RestCaller, displayName = 'Player', access = true): Promise<TestUser> {
  counter += 1;
  const id = crypto.randomUUID();
  const username = `user_${counter}_${id.slice(0, 6)}`;
  const token = be.tokenFor(id);
  const r = await call(token, 'POST', '/users/me/setup', { username, displayName });
  expect(r.status).toBe(201);
  if (access) expect(be.admin('grant-access', username).status).toBe(0);
  return { id, token, username };
}

/** A gateway connection that records what arrives. */
export class GatewayClient {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  messages: any[] = [];
  closed: { code: number; reason: string } | null = null;
  private waiters: Array<() => void> = [];

  constructor(public ws: WebSocket) {
    ws.on('message', (d) => {
      this.messages.push(JSON.parse(d.toString()));
      this.wake();
    });
    ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.wake();
    });
  }

  private wake() {
    this.waiters.splice(0).forEach((w) => w());
  }

  /** Opens /ws with the token (and `query`, e.g. "&resume=12") and waits for the socket to open. */
  static async open(wsUrl: string, token: string, query = ''): Promise<GatewayClient> {
    const ws = new WebSocket(`${wsUrl}/ws?token=${encodeURIComponent(token)}${query}`);
    const g = new GatewayClient(ws);
    await new Promise<void>((resolve, reject) => {
      ws.once('open', () => resolve());
      ws.once('error', reject);
    });
    return g;
  }

  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  async waitFor(pred: (m: any) => boolean, ms = 5000): Promise<any> {
    const deadline = Date.now() + ms;
    for (;;) {
      const hit = this.messages.find(pred);
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`no matching message; got ${JSON.stringify(this.messages)}`);
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
  }

  /** Waits until the server has closed the socket; answers the close code. */
  async waitClosed(ms = 5000): Promise<number> {
    const deadline = Date.now() + ms;
    while (!this.closed) {
      if (Date.now() > deadline) throw new Error('socket still open');
      await new Promise<void>((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
    return this.closed.code;
  }

  /** Everything the server sent before this point has arrived once the pong is here. */
  async settle(): Promise<void> {
    const pongs = this.messages.filter((m) => m.type === 'pong').length;
    this.ws.send(JSON.stringify({ type: 'ping' }));
    const deadline = Date.now() + 5000;
    while (this.messages.filter((m) => m.type === 'pong').length <= pongs) {
      if (Date.now() > deadline) throw new Error('no pong');
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  types(): string[] {
    return this.messages.map((m) => m.type).filter((t) => t !== 'pong' && t !== 'ready');
  }

  clear() {
    this.messages = [];
  }

  async close() {
    if (this.ws.readyState === WebSocket.CLOSED) return;
    const closed = new Promise((r) => this.ws.once('close', r));
    this.ws.close();
    await closed;
  }
}

export async function settleAll(...gs: GatewayClient[]) {
  await Promise.all(gs.map((g) => g.settle()));
}
