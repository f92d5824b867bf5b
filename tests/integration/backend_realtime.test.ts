// Private broadcast channels: the real client library against the real backend, plus raw
// frames for what the library would never send.
import { createClient, type RealtimeChannel, type SupabaseClient } from '@supabase/supabase-js';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';
import { until } from '../support/wait';

const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';
const DMITRI = '00000000-0000-4000-8000-000000000004';
const EMMA = '00000000-0000-4000-8000-000000000005';

let backend: Backend;
let serverId: string; // a server Ava, Ben and Dmitri are in and Emma is not
let roomId: string;
let otherRoomId: string; // a room of another server
const clients: SupabaseClient[] = [];

async function api(userId: string, path: string, init: RequestInit = {}) {
  const res = await fetch(`${backend.url}${path}`, {
    ...init,
    headers: { authorization: `Bearer ${backend.tokenFor(userId)}`, 'content-type': 'application/json' }
  });
  if (!res.ok) throw new Error(`${init.method ?? 'GET'} ${path}: ${res.status} ${await res.text()}`);
  return res.status === 204 ? null : res.json();
}

function userClient(userId: string | null, options: { heartbeatIntervalMs?: number } = {}): SupabaseClient {
  const sb = createClient(backend.url, backend.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never, ...options }
  });
  if (userId) sb.realtime.setAuth(backend.tokenFor(userId));
  clients.push(sb);
  return sb;
}

interface Joined {
  channel: RealtimeChannel;
  status: string;
  error?: Error;
  statuses: string[];
  received: { event: string; payload: Record<string, unknown> }[];
}

// Opens a private channel and resolves on the first SUBSCRIBED or CHANNEL_ERROR.
function join(sb: SupabaseClient, topic: string): Promise<Joined> {
  const received: Joined['received'] = [];
  const statuses: string[] = [];
  const channel = sb.channel(topic, { config: { private: true } });
  channel.on('broadcast', { event: '*' }, (msg) => received.push({ event: msg.event, payload: msg.payload }));
  return new Promise((resolve) => {
    channel.subscribe((status, error) => {
      statuses.push(status);
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT')
        resolve({ channel, status, error, statuses, received });
    });
  });
}

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  const avas: { id: string }[] = await api(AVA, '/servers/me');
  const emmas = new Set(((await api(EMMA, '/servers/me')) as { id: string }[]).map((s) => s.id));
  serverId = avas.find((s) => !emmas.has(s.id))!.id;
  const other = avas.find((s) => emmas.has(s.id))!.id;
  roomId = (await api(AVA, `/servers/${serverId}`)).rooms[0].id;
  otherRoomId = (await api(AVA, `/servers/${other}`)).rooms[0].id;
});

afterAll(async () => {
  for (const sb of clients) await sb.removeAllChannels();
  await backend?.stop();
});

describe('joining private channels', () => {
  it('members join the server and room channels', async () => {
    const sb = userClient(AVA);
    expect((await join(sb, `server:${serverId}`)).status).toBe('SUBSCRIBED');
    expect((await join(sb, `server:${serverId}:room:${roomId}`)).status).toBe('SUBSCRIBED');
  });

  it.each([
    ['a non-member', EMMA, () => `server:${serverId}:room:${roomId}`, /not a member/],
    ['a room of another server', AVA, () => `server:${serverId}:room:${otherRoomId}`, /no such room/],
    ['no user token', null, () => `server:${serverId}`, /access token|Unauthorized/],
    ['an unknown topic', AVA, () => `lobby`, /Unknown topic/]
  ])('is refused for %s', async (_label, user, topic, reason) => {
    const r = await join(userClient(user), topic());
    expect(r.status).toBe('CHANNEL_ERROR');
    expect(r.error?.message).toMatch(reason);
  });
});

describe('broadcasts', () => {
  it('a room message posted over REST arrives on the room and server channels', async () => {
    const ben = userClient(BEN);
    const room = await join(ben, `server:${serverId}:room:${roomId}`);
    const server = await join(ben, `server:${serverId}`);
    const sent = await api(AVA, `/servers/${serverId}/rooms/${roomId}/messages`, {
      method: 'POST',
      body: JSON.stringify({ content: 'hello <b>channel</b>' })
    });
    for (const ch of [room, server]) {
      const got = await until(() => ch.received.find((m) => m.event === 'room_message'));
      expect(got.payload).toMatchObject({ id: sent.id, room_id: roomId, user_id: AVA, content: 'hello <b>channel</b>' });
    }
  });

  it('typing reaches other members and not the sender, under the sender\'s own name; forged senders are dropped', async () => {
    const topic = `server:${serverId}:room:${roomId}`;
    const ava = await join(userClient(AVA), topic);
    const ben = await join(userClient(BEN), topic);
    // Forged: Ava claims to be Ben.
    await ava.channel.send({ type: 'broadcast', event: 'typing', payload: { room_id: roomId, user_id: BEN } });
    // Ava's own notice under someone else's name: the name shown is hers.
    await ava.channel.send({
      type: 'broadcast',
      event: 'typing',
      payload: { room_id: roomId, user_id: AVA, display_name: 'Ben Okafor', displayName: 'Ben Okafor' }
    });
    await ava.channel.send({ type: 'broadcast', event: 'typing_stop', payload: { roomId, userId: AVA } });
    await until(() => ben.received.some((m) => m.event === 'typing_stop'));
    expect(ben.received.filter((m) => m.event.startsWith('typing'))).toEqual([
      { event: 'typing', payload: { room_id: roomId, user_id: AVA, display_name: 'Ava Lindqvist' } },
      { event: 'typing_stop', payload: { roomId, userId: AVA } }
    ]);
    expect(ava.received.filter((m) => m.event.startsWith('typing'))).toEqual([]);
  });

  it('a broadcast sent before the channel is joined goes over HTTP and is checked the same way', async () => {
    const topic = `server:${serverId}:room:${roomId}`;
    const ben = await join(userClient(BEN), topic);
    const send = (user: string, payload: Record<string, unknown>) =>
      userClient(user).channel(topic, { config: { private: true } }).send({ type: 'broadcast', event: 'typing', payload });
    const warn = console.warn;
    console.warn = () => {}; // the library warns that it falls back to HTTP
    try {
      expect(await send(AVA, { room_id: roomId, user_id: AVA, display_name: 'Dmitri Volkov' })).toBe('ok');
      expect(await send(EMMA, { room_id: roomId, user_id: EMMA })).toBe('error');
      expect(await send(AVA, { room_id: roomId, user_id: BEN })).toBe('error');
    } finally {
      console.warn = warn;
    }
    await until(() => ben.received.some((m) => m.event === 'typing'));
    expect(ben.received.filter((m) => m.event === 'typing').map((m) => [m.payload.user_id, m.payload.display_name])).toEqual([
      [AVA, 'Ava Lindqvist']
    ]);
  });

  it('a member who leaves the server loses its channels', async () => {
    const dmitri = await join(userClient(DMITRI), `server:${serverId}`);
    await api(DMITRI, `/servers/${serverId}/leave`, { method: 'DELETE' });
    await until(() => dmitri.statuses.includes('CLOSED'));
    // Later events of the server no longer reach him.
    await api(AVA, `/servers/${serverId}/rooms/${roomId}/messages`, { method: 'POST', body: JSON.stringify({ content: 'after' }) });
    await new Promise((r) => setTimeout(r, 200));
    expect(dmitri.received.some((m) => m.event === 'room_message')).toBe(false);
  });
});

describe('channel tokens', () => {
  it('a renewed token keeps the channel; another user\'s token or an expired one ends it', { timeout: 20_000 }, async () => {
    const topic = `server:${serverId}`;
    const sb = userClient(BEN);
    const kept = await join(sb, topic);
    await sb.realtime.setAuth(backend.tokenFor(BEN, undefined, { expiresIn: 7200 }));
    await new Promise((r) => setTimeout(r, 200));
    expect(kept.statuses).not.toContain('CLOSED');
    await sb.realtime.setAuth(backend.tokenFor(AVA));
    await until(() => kept.statuses.includes('CLOSED'));

    const short = userClient(null);
    short.realtime.setAuth(backend.tokenFor(BEN, undefined, { expiresIn: 2 }));
    const expiring = await join(short, topic);
    expect(expiring.status).toBe('SUBSCRIBED');
    await until(() => expiring.statuses.includes('CLOSED'), 10_000);
  });
});

describe('keeping the socket open', () => {
  it("the library's heartbeats keep the connection well beyond the idle time-out", async () => {
    // A backend that closes silent sockets after 600 ms, and a client that beats every 150 ms:
    // the same ratio as the defaults (60 s and 25 s) without waiting a minute.
    const short = await startBackend({ seed: true, env: { JUV_REALTIME_IDLE_TIMEOUT_MS: '600' } });
    try {
      const sb = createClient(short.url, short.anonKey, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        realtime: { transport: WebSocket as never, heartbeatIntervalMs: 150 }
      });
      clients.push(sb);
      sb.realtime.setAuth(short.tokenFor(BEN));
      const get = async (path: string) =>
        (await fetch(`${short.url}${path}`, { headers: { authorization: `Bearer ${short.tokenFor(BEN)}` } })).json();
      const server = (await get('/servers/me'))[0].id;
      const room = (await get(`/servers/${server}`)).rooms[0].id;
      const beats: string[] = [];
      sb.realtime.onHeartbeat((status) => beats.push(status));
      const joined = await join(sb, `server:${server}:room:${room}`);
      expect(joined.status).toBe('SUBSCRIBED');
      await until(() => beats.filter((b) => b === 'ok').length >= 12, 20_000); // about 3 idle time-outs
      expect(beats).not.toContain('timeout');
      expect(beats).not.toContain('disconnected');
      const res = await fetch(`${short.url}/servers/${server}/rooms/${room}/messages`, {
        method: 'POST',
        headers: { authorization: `Bearer ${short.tokenFor(BEN)}`, 'content-type': 'application/json' },
        body: JSON.stringify({ content: 'still there?' })
      });
      expect(res.status).toBe(201);
      await until(() => joined.received.find((m) => m.event === 'room_message' && m.payload.content === 'still there?'));
      expect(joined.statuses).not.toContain('CLOSED');
      await sb.removeAllChannels();
    } finally {
      await short.stop();
    }
  });
});

// ---- raw frames ----------------------------------------------------------------------------

interface Raw {
  ws: WebSocket;
  frames: unknown[];
  closed: Promise<number>;
  next(pred: (f: unknown) => boolean, ms?: number): Promise<unknown>;
}

async function raw(url: string): Promise<Raw> {
  const ws = new WebSocket(url);
  const frames: unknown[] = [];
  ws.on('message', (data, isBinary) => frames.push(isBinary ? data : JSON.parse(String(data))));
  const closed = new Promise<number>((r) => ws.on('close', (code) => r(code)));
  await new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve());
    ws.once('error', reject);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
  return { ws, frames, closed, next: (pred, ms = 3000) => until(() => frames.find(pred), ms) };
}

const wsUrl = (vsn = '2.0.0', key = () => backend.anonKey) =>
  `${backend.wsUrl}/realtime/v1/websocket?apikey=${encodeURIComponent(key())}&vsn=${vsn}`;

// A client broadcast push in the binary layout.
function push(joinRef: string, ref: string, topic: string, event: string, payload: string, lens?: number[]): Buffer {
  const parts = [joinRef, ref, topic, event, ''].map((s) => Buffer.from(s));
  const header = Buffer.from([3, ...(lens ?? parts.map((p) => p.length)), 1]);
  return Buffer.concat([header, ...parts, Buffer.from(payload)]);
}

const reply = (ref: string) => (f: unknown) => Array.isArray(f) && f[1] === ref && f[3] === 'phx_reply';
// The payload of the reply to a ref.
const replyTo = async (c: Raw, ref: string) => ((await c.next(reply(ref))) as unknown[])[4];

describe('bad input', () => {
  it('malformed frames are dropped and bad pushes refused, on a socket that stays usable', async () => {
    const c = await raw(wsUrl());
    const topic = `realtime:server:${serverId}:room:${roomId}`;
    c.ws.send('not json');
    c.ws.send('[1,2]');
    c.ws.send('{"topic":"phoenix","event":"heartbeat","payload":{},"ref":"x"}');
    c.ws.send(push('1', '2', topic, 'typing', '{}', [1, 1, 250, 6, 0])); // lengths overrun the frame
    c.ws.send(Buffer.from([9, 0, 0, 0, 0, 0, 1]));
    c.ws.send(JSON.stringify(['3', '3', 'realtime:lobby', 'phx_join', {}]));
    expect(await replyTo(c, '3')).toMatchObject({ status: 'error', response: { reason: 'Unknown topic' } });
    c.ws.send(JSON.stringify(['4', '4', 'realtime:server:x:room', 'phx_join', { access_token: backend.tokenFor(AVA) }]));
    expect(await replyTo(c, '4')).toMatchObject({ status: 'error' });
    c.ws.send(push('5', '5', topic, 'typing', '{}'));
    expect(await replyTo(c, '5')).toMatchObject({ response: { reason: 'unmatched topic' } });

    c.ws.send(JSON.stringify(['6', '6', topic, 'phx_join', { config: { broadcast: { ack: true } }, access_token: backend.tokenFor(AVA) }]));
    expect(await replyTo(c, '6')).toMatchObject({ status: 'ok' });
    c.ws.send(push('6', '7', topic, 'note', JSON.stringify({ text: 'x'.repeat(70_000) })));
    expect(await replyTo(c, '7')).toMatchObject({ response: { reason: 'Payload too large' } });
    c.ws.send(push('6', '8', topic, 'room_message', JSON.stringify({ id: 'forged', content: 'hi' })));
    expect(await replyTo(c, '8')).toMatchObject({ response: { reason: 'Event reserved for the server' } });
    c.ws.send(push('6', '9', topic, 'note', '{"ok":true}'));
    expect(await replyTo(c, '9')).toMatchObject({ status: 'ok' });

    c.ws.send(JSON.stringify([null, 'hb', 'phoenix', 'heartbeat', {}]));
    expect(await c.next(reply('hb'))).toMatchObject([null, 'hb', 'phoenix', 'phx_reply', { status: 'ok' }]);
    expect(c.ws.readyState).toBe(WebSocket.OPEN);
    c.ws.close();
  });

  it('a frame beyond the size limit closes that socket only', async () => {
    const c = await raw(wsUrl());
    c.ws.send('x'.repeat(2 * 1024 * 1024));
    expect([1006, 1009]).toContain(await c.closed); // the close may race the rest of the upload
    const d = await raw(wsUrl());
    d.ws.send(JSON.stringify([null, '1', 'phoenix', 'heartbeat', {}]));
    await d.next(reply('1'));
    d.ws.close();
  });

  it('the handshake needs the anonymous key and a known protocol version', async () => {
    await expect(raw(wsUrl('2.0.0', () => ''))).rejects.toThrow('HTTP 401');
    await expect(raw(wsUrl('2.0.0', () => backend.tokenFor(AVA)))).rejects.toThrow('HTTP 401');
    await expect(raw(wsUrl('9.9.9'))).rejects.toThrow('HTTP 400');
  });

  it('speaks the 1.0.0 JSON objects too', async () => {
    const c = await raw(wsUrl('1.0.0'));
    const topic = `realtime:server:${serverId}`;
    c.ws.send(JSON.stringify({ topic, event: 'phx_join', payload: { access_token: backend.tokenFor(AVA) }, ref: '1', join_ref: '1' }));
    expect(await c.next((f) => (f as { ref?: string }).ref === '1')).toMatchObject({
      topic,
      event: 'phx_reply',
      payload: { status: 'ok' }
    });
    c.ws.send(JSON.stringify([null, '2', 'phoenix', 'heartbeat', {}])); // an array is not a 1.0.0 frame
    c.ws.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '3' }));
    await c.next((f) => (f as { ref?: string }).ref === '3');
    expect(c.frames.some((f) => (f as { ref?: string }).ref === '2')).toBe(false);
    c.ws.close();
  });
});

describe('idle connections', () => {
  it('a silent socket is closed after the idle time-out, a beating one is not', async () => {
    const saved = process.env.JUV_REALTIME_IDLE_TIMEOUT_MS;
    process.env.JUV_REALTIME_IDLE_TIMEOUT_MS = '600';
    const short = await startBackend({ seed: true }).finally(() => {
      if (saved === undefined) delete process.env.JUV_REALTIME_IDLE_TIMEOUT_MS;
      else process.env.JUV_REALTIME_IDLE_TIMEOUT_MS = saved;
    });
    try {
      const url = `${short.wsUrl}/realtime/v1/websocket?apikey=${encodeURIComponent(short.anonKey)}&vsn=2.0.0`;
      const silent = await raw(url);
      const beating = await raw(url);
      const timer = setInterval(() => beating.ws.send(JSON.stringify([null, 'b', 'phoenix', 'heartbeat', {}])), 150);
      const t0 = Date.now();
      await silent.closed;
      expect(Date.now() - t0).toBeLessThan(3000);
      await new Promise((r) => setTimeout(r, 1200));
      clearInterval(timer);
      expect(beating.ws.readyState).toBe(WebSocket.OPEN);
      beating.ws.close();
    } finally {
      await short.stop();
    }
  });
});
