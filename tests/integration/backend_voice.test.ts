// Voice rooms: LiveKit tokens, the native voice server's join and leave, and how joins and
// leaves reach the other members.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { createHmac } from 'node:crypto';
import dgram from 'node:dgram';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';
import { until } from '../support/wait';

const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';
const DMITRI = '00000000-0000-4000-8000-000000000004';
const EMMA = '00000000-0000-4000-8000-000000000005';
const LIVEKIT = { url: 'wss://voice.example.test', key: 'APIkey123', secret: 'livekit-secret-for-tests-0123456789' };

let plain: Backend; // no LiveKit settings
let configured: Backend; // LiveKit settings and a short gateway grace period
const sockets: WebSocket[] = [];
const clients: SupabaseClient[] = [];

async function withEnv<T>(vars: Record<string, string>, fn: () => Promise<T>): Promise<T> {
  const saved = Object.fromEntries(Object.keys(vars).map((k) => [k, process.env[k]]));
  Object.assign(process.env, vars);
  try {
    return await fn();
  } finally {
    for (const [k, v] of Object.entries(saved)) {
      if (v === undefined) delete process.env[k];
      else process.env[k] = v;
    }
  }
}

function call(be: Backend, userId: string | null, method: string, path: string, body?: unknown) {
  const headers: Record<string, string> = { 'content-type': 'application/json' };
  if (userId) headers.authorization = `Bearer ${be.tokenFor(userId)}`;
  return fetch(`${be.url}${path}`, { method, headers, body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body) });
}

async function json(be: Backend, userId: string, method: string, path: string, body?: unknown) {
  const res = await call(be, userId, method, path, body);
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.status === 204 ? null : res.json();
}

interface Rooms {
  serverId: string;
  roomA: string;
  roomB: string;
  otherRoom: string; // in a server Ava is in and Ben is not
}

async function rooms(be: Backend): Promise<Rooms> {
  const avas: { id: string }[] = await json(be, AVA, 'GET', '/servers/me');
  const bens = new Set(((await json(be, BEN, 'GET', '/servers/me')) as { id: string }[]).map((s) => s.id));
  const serverId = avas.find((s) => bens.has(s.id))!.id;
  const other = avas.find((s) => !bens.has(s.id))!.id;
  const detail = await json(be, AVA, 'GET', `/servers/${serverId}`);
  return {
    serverId,
    roomA: detail.rooms[0].id,
    roomB: detail.rooms[1].id,
    otherRoom: (await json(be, AVA, 'GET', `/servers/${other}`)).rooms[0].id
  };
}

// A gateway connection that records what it receives.
async function gateway(be: Backend, userId: string) {
  const ws = new WebSocket(`${be.wsUrl}/ws?token=${encodeURIComponent(be.tokenFor(userId))}`);
  sockets.push(ws);
  const got: Record<string, any>[] = [];
  ws.on('message', (d) => got.push(JSON.parse(String(d))));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return { ws, got };
}

// The room's broadcast channel as another member sees it.
async function roomChannel(be: Backend, userId: string, serverId: string, roomId: string) {
  const sb = createClient(be.url, be.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never }
  });
  clients.push(sb);
  sb.realtime.setAuth(be.tokenFor(userId));
  const got: { event: string; payload: Record<string, any> }[] = [];
  const channel = sb.channel(`server:${serverId}:room:${roomId}`, { config: { private: true } });
  channel.on('broadcast', { event: '*' }, (m) => got.push({ event: m.event, payload: m.payload }));
  await new Promise<void>((resolve, reject) =>
    channel.subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status === 'CHANNEL_ERROR' && reject(err)))
  );
  return got;
}

function verifyJwt(token: string, secret: string) {
  const [h, p, s] = token.split('.');
  const expected = createHmac('sha256', secret).update(`${h}.${p}`).digest('base64url');
  return { valid: expected === s, header: JSON.parse(Buffer.from(h, 'base64url').toString()), claims: JSON.parse(Buffer.from(p, 'base64url').toString()) };
}

beforeAll(async () => {
  plain = await startBackend({ seed: true });
  configured = await withEnv(
    {
      VOICE_PROVIDER: 'livekit',
      LIVEKIT_URL: LIVEKIT.url,
      LIVEKIT_API_KEY: LIVEKIT.key,
      LIVEKIT_API_SECRET: LIVEKIT.secret,
      JUV_VOICE_GATEWAY_GRACE_MS: '400'
    },
    () => startBackend({ seed: true })
  );
});

afterAll(async () => {
  for (const ws of sockets) ws.close();
  for (const sb of clients) await sb.removeAllChannels();
  await plain?.stop();
  await configured?.stop();
});

describe('LiveKit tokens', () => {
  it('answer 503 with a message when LiveKit is not configured', async () => {
    const { roomA } = await rooms(plain);
    const res = await call(plain, AVA, 'POST', `/voice/rooms/${roomA}/token`);
    expect(res.status).toBe(503);
    expect((await res.json()).message).toBeTruthy();
  });

  it('with settings, carry the room grant and verify with the API secret', async () => {
    const { roomA } = await rooms(configured);
    const reply = await json(configured, AVA, 'POST', `/voice/rooms/${roomA}/token`);
    expect(reply.voiceUrl).toBe(LIVEKIT.url);
    expect(reply.room).toMatchObject({ id: roomA, name: expect.any(String) });
    expect(reply.room.participants.map((p: { userId: string }) => p.userId)).toContain(AVA);
    const { valid, header, claims } = verifyJwt(reply.participantToken, LIVEKIT.secret);
    expect(valid).toBe(true);
    expect(verifyJwt(reply.participantToken, 'another-secret').valid).toBe(false);
    expect(header.alg).toBe('HS256');
    expect(claims).toMatchObject({ iss: LIVEKIT.key, sub: AVA, name: 'Ava Lindqvist', video: { room: roomA, roomJoin: true } });
    expect(claims.exp).toBeGreaterThan(Date.now() / 1000);
    await json(configured, AVA, 'DELETE', `/voice/rooms/${roomA}/leave`);
  });
});

describe('the native voice server', () => {
  it('join returns a fresh 32-hex token and a UDP port that is open', async () => {
    const { roomA } = await rooms(plain);
    const first = await json(plain, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    const second = await json(plain, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    for (const r of [first, second]) {
      expect(r.sessionToken).toMatch(/^[0-9a-f]{32}$/);
      expect(r.sfuHost).toBe('127.0.0.1');
      expect(r.sfuPort).toBeGreaterThan(0);
    }
    expect(second.sessionToken).not.toBe(first.sessionToken);
    expect(second.room.participants).toEqual([
      expect.objectContaining({ userId: AVA, username: 'ava_lind', displayName: 'Ava Lindqvist', isMuted: false, joinedAt: expect.any(String) })
    ]);

    // A connected UDP socket learns of a closed port from the ICMP answer; the voice port gives none.
    const probe = (port: number) =>
      new Promise<string>((resolve) => {
        const s = dgram.createSocket('udp4');
        const timers: NodeJS.Timeout[] = [];
        const finish = (outcome: string) => {
          timers.forEach(clearTimeout);
          s.close();
          resolve(outcome);
        };
        s.on('error', (e: NodeJS.ErrnoException) => finish(e.code ?? 'error'));
        s.connect(port, '127.0.0.1', () => {
          s.send(Buffer.from(second.sessionToken, 'hex'));
          timers.push(setTimeout(() => s.send(Buffer.from('x')), 100));
          timers.push(setTimeout(() => finish('open'), 400));
        });
      });
    const closedPort = await new Promise<number>((resolve) => {
      const s = dgram.createSocket('udp4');
      s.bind(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    expect(await probe(closedPort)).toBe('ECONNREFUSED');
    expect(await probe(first.sfuPort)).toBe('open');
    await json(plain, AVA, 'DELETE', `/voice/rooms/${roomA}/leave`);
  });

  it('refuses bad requests', async () => {
    const { roomA, otherRoom } = await rooms(plain);
    const cases: [string | null, string, string, unknown, number][] = [
      [null, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' }, 401],
      [AVA, 'POST', `/voice/rooms/no-such-room/join`, { platform: 'desktop' }, 404],
      [BEN, 'POST', `/voice/rooms/${otherRoom}/join`, { platform: 'desktop' }, 403],
      [BEN, 'POST', `/voice/rooms/${otherRoom}/token`, undefined, 403],
      [AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 7 }, 400],
      [AVA, 'POST', `/voice/rooms/${roomA}/join`, '{"platform":', 400],
      [AVA, 'GET', `/voice/rooms/${roomA}/join`, undefined, 405],
      [AVA, 'POST', `/voice/rooms/${roomA}/dance`, undefined, 404],
      [null, 'DELETE', `/voice/rooms/${roomA}/leave`, undefined, 401]
    ];
    for (const [user, method, path, body, status] of cases) {
      const res = await call(plain, user, method, path, body);
      expect(`${method} ${path} ${res.status}`).toBe(`${method} ${path} ${status}`);
      expect((await res.json()).message).toBeTruthy();
    }
  });
});

describe('joins and leaves reach the members', () => {
  it('as gateway messages and channel broadcasts; leaving twice is harmless', async () => {
    const { serverId, roomA } = await rooms(plain);
    const ben = await gateway(plain, BEN);
    const channel = await roomChannel(plain, BEN, serverId, roomA);

    await json(plain, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    await until(() => ben.got.find((m) => m.type === 'voice_room_user_joined'));
    expect(ben.got.find((m) => m.type === 'voice_room_user_joined')).toMatchObject({
      roomId: roomA,
      participant: { userId: AVA, username: 'ava_lind', displayName: 'Ava Lindqvist', isSpeaking: false }
    });
    await until(() => ben.got.find((m) => m.type === 'server_event' && m.event === 'voice_room_user_joined'));
    const joinedEvent = ben.got.find((m) => m.type === 'server_event' && m.event === 'voice_room_user_joined')!;
    expect(joinedEvent.payload).toMatchObject({ server_id: serverId, room_id: roomA, user_id: AVA, username: 'ava_lind', display_name: 'Ava Lindqvist' });
    const joinedBroadcast = await until(() => channel.find((m) => m.event === 'voice_room_user_joined'));
    expect(joinedBroadcast.payload).toMatchObject({ server_id: serverId, room_id: roomA, user_id: AVA });
    // The server detail lists her in that room.
    const detail = await json(plain, BEN, 'GET', `/servers/${serverId}`);
    expect(detail.rooms.find((r: { id: string }) => r.id === roomA).participants.map((p: { userId: string }) => p.userId)).toEqual([AVA]);

    for (let i = 0; i < 2; i++) {
      const res = await call(plain, AVA, 'DELETE', `/voice/rooms/${roomA}/leave`);
      expect(res.status).toBe(204);
    }
    await until(() => channel.find((m) => m.event === 'voice_room_user_left'));
    await until(() => ben.got.find((m) => m.type === 'server_event' && m.event === 'voice_room_user_left'));
    await new Promise((r) => setTimeout(r, 200));
    expect(ben.got.filter((m) => m.type === 'voice_room_user_left')).toMatchObject([{ type: 'voice_room_user_left', serverId, roomId: roomA, userId: AVA }]);
    expect(ben.got.filter((m) => m.event === 'voice_room_user_left').map((m) => m.payload)).toEqual([
      { server_id: serverId, room_id: roomA, user_id: AVA }
    ]);
    expect(channel.filter((m) => m.event === 'voice_room_user_left')).toHaveLength(1);
  });

  it('a user is in one room at a time: joining another leaves the first', async () => {
    const { serverId, roomA, roomB } = await rooms(plain);
    const ben = await gateway(plain, BEN);
    const first = await json(plain, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    await json(plain, AVA, 'POST', `/voice/rooms/${roomB}/join`, { platform: 'desktop' });
    await until(() => ben.got.find((m) => m.type === 'voice_room_user_left' && m.roomId === roomA));
    const detail = await json(plain, BEN, 'GET', `/servers/${serverId}`);
    const inRoom = (id: string) => detail.rooms.find((r: { id: string }) => r.id === id).participants.map((p: { userId: string }) => p.userId);
    expect(inRoom(roomA)).toEqual([]);
    expect(inRoom(roomB)).toEqual([AVA]);
    // Leaving a room one is not in changes nothing.
    await json(plain, AVA, 'DELETE', `/voice/rooms/${roomA}/leave`);
    expect(inRoom(roomB)).toEqual([AVA]);
    expect(first.sessionToken).toMatch(/^[0-9a-f]{32}$/);
    await json(plain, AVA, 'DELETE', `/voice/rooms/${roomB}/leave`);
  });

  it('a member who leaves the server leaves its voice too', async () => {
    const { serverId, roomA } = await rooms(plain);
    const ben = await gateway(plain, BEN);
    await json(plain, DMITRI, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    await json(plain, DMITRI, 'DELETE', `/servers/${serverId}/leave`);
    await until(() => ben.got.find((m) => m.type === 'voice_room_user_left' && m.userId === DMITRI));
  });

  it('a gateway that closes for good leaves voice; a quick reconnection does not', async () => {
    const { serverId, roomA } = await rooms(configured);
    const ben = await gateway(configured, BEN);
    const participants = async () =>
      (await json(configured, BEN, 'GET', `/servers/${serverId}`)).rooms
        .find((r: { id: string }) => r.id === roomA)
        .participants.map((p: { userId: string }) => p.userId);

    let ava = await gateway(configured, AVA);
    await json(configured, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
    ava.ws.close();
    await new Promise((r) => setTimeout(r, 100));
    ava = await gateway(configured, AVA); // back within the grace period
    await new Promise((r) => setTimeout(r, 700));
    expect(await participants()).toEqual([AVA]);

    ava.ws.close();
    await until(() => ben.got.find((m) => m.type === 'voice_room_user_left' && m.userId === AVA), 3000);
    expect(await participants()).toEqual([]);
  });
});

describe('silence on the native voice server', () => {
  it('a participant whose client sends nothing leaves with the same events as a leave', async () => {
    const be = await withEnv({ JUV_VOICE_IDLE_TIMEOUT_MS: '600' }, () => startBackend({ seed: true }));
    try {
      const { serverId, roomA } = await rooms(be);
      const ben = await gateway(be, BEN);
      const channel = await roomChannel(be, BEN, serverId, roomA);
      // A join whose client never connects (a failed join) leaves no one behind.
      await json(be, AVA, 'POST', `/voice/rooms/${roomA}/join`, { platform: 'desktop' });
      const left = await until(() => ben.got.find((m) => m.type === 'voice_room_user_left' && m.userId === AVA), 10_000);
      expect(left).toMatchObject({ type: 'voice_room_user_left', serverId, roomId: roomA, userId: AVA });
      await until(() => ben.got.find((m) => m.type === 'server_event' && m.event === 'voice_room_user_left'));
      await until(() => channel.find((m) => m.event === 'voice_room_user_left' && m.payload.user_id === AVA));
      const detail = await json(be, BEN, 'GET', `/servers/${serverId}`);
      expect(detail.rooms.find((r: { id: string }) => r.id === roomA).participants).toEqual([]);
      // Leaving afterwards is harmless.
      expect((await call(be, AVA, 'DELETE', `/voice/rooms/${roomA}/leave`)).status).toBe(204);
    } finally {
      await be.stop();
    }
  });
});
