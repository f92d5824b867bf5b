// Recorded answers of the backend. A fresh seeded backend on a stopped clock gets a fixed sequence
// of requests over every endpoint and error path (REST, sign-in pages, voice, the broadcast REST
// call) and of gateway and channel frames; every answer (status, headers, body) and every frame
// that reaches the open sockets is written to a transcript, which must equal backend_golden.txt.
// Values that are random by design (ids, invite codes, refresh and voice tokens, the voice port)
// become labels in order of first appearance, and signed tokens are shown by their claims;
// everything else must match byte for byte.
//
// JUV_GOLDEN_UPDATE=1 writes backend_golden.txt from this run instead of comparing.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { afterAll, it } from 'vitest';
import WebSocket from 'ws';
import { signJwt, startBackend, type Backend } from '../support/backend';

const GOLDEN = path.join(import.meta.dirname, 'backend_golden.txt');
const CLOCK_MS = Date.UTC(2030, 0, 1); // where the backend's clock stands (it moves 1 s per request)
const CLOCK_S = CLOCK_MS / 1000;
const SECRET = 'recorded-answers-secret';
const PUBLIC_URL = 'http://backend.localhost';

const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';
const CHLOE = '00000000-0000-4000-8000-000000000003';
const DMITRI = '00000000-0000-4000-8000-000000000004';
const EMMA = '00000000-0000-4000-8000-000000000005';
const FRANK = '00000000-0000-4000-8000-0000000000f1'; // signs up during the run
const GRACE = '00000000-0000-4000-8000-0000000000f2'; // signs up, joins by invite, gets suspended
const NOBODY = '00000000-0000-4000-8000-00000000dead';
const USERS: Record<string, string> = { ava: AVA, ben: BEN, chloe: CHLOE, dmitri: DMITRI, emma: EMMA, frank: FRANK, grace: GRACE };
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

function token(sub: string, claims: Record<string, unknown> = {}): string {
  return signJwt(
    { sub, aud: 'authenticated', role: 'authenticated', email: `${sub}@example.test`, iat: CLOCK_S, exp: CLOCK_S + 30 * 86400, ...(sub ? { session_id: be.sessionFor(sub) } : {}), ...claims },
    SECRET
  );
}

let be: Backend;
let port = 0;
const transcript: string[] = [];
const codes = new Set<string>(); // invite codes seen in answers and frames
let requests = 0;

function note(line: string) {
  transcript.push(line);
}

// Invite codes are random: remember them wherever they show up so that they can be labelled.
function collectCodes(v: unknown) {
  if (Array.isArray(v)) v.forEach(collectCodes);
  else if (v && typeof v === 'object')
    for (const [k, x] of Object.entries(v)) {
      if (k === 'code' && typeof x === 'string' && /^[A-Za-z0-9]{12}$/.test(x)) codes.add(x);
      collectCodes(x);
    }
}

function tryJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// ---- sockets whose frames go into the transcript --------------------------------------------

// Binary channel frames, shown by their parts so that the ids in them can be labelled: a client
// push (kind 3: join_ref, ref, topic, event, meta) or a broadcast to a client (kind 4: topic,
// event, meta), then the encoding and the payload.
function showBinary(b: Buffer): string {
  const kind = b[0];
  const n = kind === 3 ? 5 : kind === 4 ? 3 : 0;
  if (!n || b.length < n + 2) return `binary ${b.toString('hex')}`;
  const lens = [...b.subarray(1, 1 + n)];
  const encoding = b[1 + n];
  let at = 2 + n;
  const texts = lens.map((len) => {
    const t = b.subarray(at, at + len).toString('utf8');
    at += len;
    return t;
  });
  const payload = b.subarray(at);
  return `binary kind=${kind} ${JSON.stringify(texts)} encoding=${encoding} payload=${encoding === 1 ? payload.toString('utf8') : payload.toString('hex')}`;
}

abstract class Recorded {
  frames: string[] = [];
  closed = false;
  ws!: WebSocket;
  constructor(public name: string) {}
  attach(ws: WebSocket) {
    this.ws = ws;
    ws.on('message', (data, binary) => {
      this.frames.push(binary ? showBinary(Buffer.from(data as Buffer)) : data.toString());
      wake();
    });
    ws.on('close', (code, reason) => {
      this.frames.push(`closed ${code} ${reason.toString()}`);
      this.closed = true;
      wake();
    });
  }
  // Asks for an answer that comes after everything the server sent before; drops that answer.
  abstract settle(): Promise<void>;
  flush() {
    for (const f of this.frames.splice(0)) note(`  ${this.name} <- ${f}`);
  }
  send(data: string | Buffer) {
    this.ws.send(data);
  }
}

// Woken by every frame and close on any socket.
const wakers = new Set<() => void>();
function wake() {
  for (const w of [...wakers]) w();
  wakers.clear();
}

async function waitFor(check: () => boolean, what: string, ms = 10_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise<void>((resolve) => {
      wakers.add(resolve);
      setTimeout(resolve, 100);
    });
  }
}

class GatewaySocket extends Recorded {
  private pings = 0; // sent by the sequence and by settle()
  private pongs = 0;
  attach(ws: WebSocket) {
    super.attach(ws);
    ws.on('message', (data) => {
      if (data.toString() === '{"type":"pong"}') this.pongs++;
      wake();
    });
  }
  send(data: string | Buffer) {
    if (typeof data === 'string' && (tryJson(data) as { type?: string } | undefined)?.type === 'ping') this.pings++;
    super.send(data);
  }
  // The server answers pings in order, so the pong of the last ping comes after everything else.
  async settle() {
    if (this.closed) return;
    this.send(JSON.stringify({ type: 'ping' }));
    await waitFor(() => this.closed || this.pongs >= this.pings, `${this.name} pong`);
    if (!this.closed) this.frames.splice(this.frames.lastIndexOf('{"type":"pong"}'), 1);
  }
}

class ChannelSocket extends Recorded {
  private n = 0;
  constructor(
    name: string,
    public v2: boolean
  ) {
    super(name);
  }
  frame(joinRef: string | null, ref: string | null, topic: string, event: string, payload: unknown): string {
    return this.v2
      ? JSON.stringify([joinRef, ref, topic, event, payload])
      : JSON.stringify({ join_ref: joinRef, ref, topic, event, payload });
  }
  async settle() {
    if (this.closed) return;
    const ref = `settle-${++this.n}`;
    super.send(this.frame(null, ref, 'phoenix', 'heartbeat', {}));
    const mine = (f: string) => f.includes(`"${ref}"`);
    await waitFor(() => this.closed || this.frames.some(mine), `${this.name} heartbeat`);
    const i = this.frames.findIndex(mine);
    if (i >= 0) this.frames.splice(i, 1);
  }
}

const sockets: Recorded[] = [];

async function settleAll() {
  for (const s of sockets) await s.settle();
  for (const s of sockets) s.flush();
}

// ---- HTTP --------------------------------------------------------------------------------

interface Reply {
  status: number;
  headers: Record<string, string>;
  text: string;
  json: any;
}

interface ReqOptions {
  as?: string; // a user name of USERS: sends that user's access token
  token?: string; // an exact Authorization header value
  body?: unknown; // JSON-encoded unless a string
  form?: Record<string, string>;
  headers?: Record<string, string>;
  label?: string; // shown instead of the body in the transcript
}

function describeBody(opts: ReqOptions): string {
  if (opts.label) return opts.label;
  if (opts.form) return new URLSearchParams(opts.form).toString();
  if (opts.body === undefined) return '';
  const text = typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body);
  return text.length > 200 ? `${text.slice(0, 200)}... (${text.length} bytes)` : text;
}

async function req(method: string, target: string, opts: ReqOptions = {}): Promise<Reply> {
  requests++;
  const headers: Record<string, string> = { ...(opts.headers ?? {}) };
  if (opts.as) headers.Authorization = `Bearer ${token(USERS[opts.as])}`;
  if (opts.token !== undefined) headers.Authorization = opts.token;
  let payload: Buffer | undefined;
  if (opts.form) {
    payload = Buffer.from(new URLSearchParams(opts.form).toString());
    headers['Content-Type'] ??= 'application/x-www-form-urlencoded';
  } else if (opts.body !== undefined) {
    payload = Buffer.from(typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body));
    headers['Content-Type'] ??= 'application/json';
  }
  const extra = Object.entries(opts.headers ?? {})
    .map(([k, v]) => ` ${k}: ${v}`)
    .join(';');
  note(`\n> ${method} ${target}${opts.as ? ` as ${opts.as}` : ''}${opts.token !== undefined ? ` auth=${JSON.stringify(opts.token)}` : ''}${extra ? ` [${extra.trim()}]` : ''}`);
  const shown = describeBody(opts);
  if (shown) note(`> ${shown}`);
  const reply = await new Promise<{ status: number; raw: string[]; body: Buffer }>((resolve, reject) => {
    const r = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode!, raw: res.rawHeaders, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    r.on('error', reject);
    if (payload) r.setHeader('Content-Length', payload.length);
    if (headers['Content-Length']) r.flushHeaders();
    else r.end(payload);
  });
  const out: Record<string, string> = {};
  note(`< ${reply.status}`);
  for (let i = 0; i < reply.raw.length; i += 2) {
    const name = reply.raw[i].toLowerCase();
    out[name] = reply.raw[i + 1];
    if (name !== 'date') note(`< ${name}: ${reply.raw[i + 1]}`);
  }
  const type = out['content-type'] ?? '';
  let text = '';
  if (reply.body.length && /json|text|html/.test(type)) {
    text = reply.body.toString('utf8');
    note(text);
  } else if (reply.body.length) {
    note(`(${reply.body.length} bytes, sha256 ${createHash('sha256').update(reply.body).digest('hex')})`);
  }
  const json = tryJson(text);
  collectCodes(json);
  await settleAll();
  return { status: reply.status, headers: out, text, json };
}

// ---- sockets -----------------------------------------------------------------------------

// Opens a socket whose frames go into the transcript from now on.
async function open<S extends Recorded>(s: S, target: string, shown: string): Promise<S> {
  requests++;
  note(`\n> WS ${s.name} ${shown}`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}${target}`);
  s.attach(ws);
  await new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve());
    ws.once('error', reject);
  });
  sockets.push(s);
  await settleAll();
  return s;
}

const openGateway = (user: string) =>
  open(new GatewaySocket(`gw:${user}`), `/ws?token=${encodeURIComponent(token(USERS[user]))}`, `/ws?token=<${user}>`);

function openChannels(name: string, v2: boolean): Promise<ChannelSocket> {
  const vsn = v2 ? '2.0.0' : '1.0.0';
  return open(new ChannelSocket(name, v2), `/realtime/v1/websocket?apikey=${be.anonKey}&vsn=${vsn}`,
    `/realtime/v1/websocket?apikey=<anon>&vsn=${vsn}`);
}

// An upgrade the server refuses: its HTTP answer goes into the transcript.
async function refusedUpgrade(target: string, shown: string) {
  requests++;
  note(`\n> WS ${shown}`);
  const ws = new WebSocket(`ws://127.0.0.1:${port}${target}`);
  const res = await new Promise<http.IncomingMessage>((resolve, reject) => {
    ws.once('unexpected-response', (_req, r) => resolve(r));
    ws.once('open', () => reject(new Error(`${shown} was accepted`)));
    ws.once('error', () => {});
  });
  const chunks: Buffer[] = [];
  for await (const c of res) chunks.push(c as Buffer);
  note(`< ${res.statusCode}`);
  note(Buffer.concat(chunks).toString('utf8'));
  await settleAll();
}

async function send(s: Recorded, data: string | Buffer) {
  requests++;
  note(`\n> ${s.name} -> ${typeof data === 'string' ? data : showBinary(data)}`);
  s.send(data);
  await settleAll();
}

async function push(s: ChannelSocket, joinRef: string | null, ref: string | null, topic: string, event: string, payload: unknown) {
  await send(s, s.frame(joinRef, ref, topic, event, payload));
}

// A client broadcast in the binary form (kind 3): lengths, encoding, the five texts, the payload.
function binaryPush(joinRef: string, ref: string, topic: string, event: string, encoding: number, payload: Buffer): Buffer {
  const parts = [joinRef, ref, topic, event, ''].map((s) => Buffer.from(s));
  return Buffer.concat([Buffer.from([3, ...parts.map((p) => p.length), encoding]), ...parts, payload]);
}

function admin(...args: string[]) {
  requests++;
  const r = be.admin(...args);
  note(`\n> admin ${args.join(' ')}\n< exit ${r.status} ${r.stdout.trim()} ${r.stderr.trim()}`);
}

// ---- labels for what is random by design --------------------------------------------------

function normalise(text: string): string {
  // Signed tokens: shown by their claims, whose own random parts are labelled below; the
  // sessions of the tokens this test mints are named as such.
  text = text.replace(/eyJ[A-Za-z0-9_-]+\.(eyJ[A-Za-z0-9_-]*)\.[A-Za-z0-9_-]+/g, (_m, claims: string) => {
    let shown = Buffer.from(claims, 'base64url').toString('utf8');
    for (const sub of Object.values(USERS)) shown = shown.replace(`"session_id":"${be.sessionFor(sub)}"`, '"session_id":"<test session>"');
    return `<jwt ${shown}>`;
  });
  // Paging cursors: shown by what they hold (a time and a message id, labelled below).
  text = text.replace(/(?<=cursor=|"olderCursor":")[A-Za-z0-9_-]{20,}/g, (c) => `<cursor ${Buffer.from(c, 'base64url').toString('utf8')}>`);
  const labels = new Map<string, string>();
  const counters: Record<string, number> = {};
  const label = (kind: string, value: string) => {
    let l = labels.get(value);
    if (!l) {
      counters[kind] = (counters[kind] ?? 0) + 1;
      l = `<${kind}${counters[kind]}>`;
      labels.set(value, l);
    }
    return l;
  };
  const codeAlt = [...codes].map((c) => c.replace(/[^A-Za-z0-9]/g, '')).join('|');
  const pattern = new RegExp(
    [
      '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}', // ids
      '(?<![0-9a-f])[0-9a-f]{32}(?![0-9a-f])', // refresh and voice session tokens
      ...(codeAlt ? [`(?<![A-Za-z0-9])(?:${codeAlt})(?![A-Za-z0-9])`] : [])
    ].join('|'),
    'g'
  );
  text = text.replace(pattern, (m) => {
    if (m.startsWith('00000000-0000-4000-8000-')) return m; // fixed ids of the sequence's users
    if (m.includes('-')) return label('id', m);
    if (m.length === 32) return label('hex', m);
    return label('code', m);
  });
  return text.replace(/"sfuPort":\d+/g, '"sfuPort":<port>');
}

// ---- the sequence -------------------------------------------------------------------------

afterAll(async () => {
  for (const s of sockets) if (!s.closed) s.ws.terminate();
  await be?.stop();
});

it('answers every recorded request as before', { timeout: 180_000 }, async () => {
  be = await startBackend({
    seed: true,
    secret: SECRET,
    args: ['--public-url', PUBLIC_URL],
    env: {
      JUV_BACKEND_TEST_CLOCK_MS: String(CLOCK_MS),
      VOICE_PROVIDER: 'livekit',
      LIVEKIT_URL: 'wss://voice.example.test',
      LIVEKIT_API_KEY: 'APIrecorded',
      LIVEKIT_API_SECRET: 'livekit-secret-of-the-recorded-answers',
      JUV_VOICE_GATEWAY_GRACE_MS: '600000',
      JUV_REALTIME_IDLE_TIMEOUT_MS: '600000',
      // The sequence settles every socket after every request: far more frames than a client sends.
      JUV_BACKEND_WS_MESSAGES_PER_SECOND: '100000',
      JUV_BACKEND_WS_MESSAGE_BURST: '100000'
    }
  });
  port = Number(new URL(be.url).port);
  const enc = encodeURIComponent;

  // Public endpoints, CORS, paths and tokens.
  await req('GET', '/health');
  await req('HEAD', '/health');
  await req('POST', '/health');
  await req('GET', '/health/');
  await req('GET', '//health');
  await req('GET', '/health?probe=1');
  await req('GET', '/');
  await req('GET', '/nope');
  await req('GET', '/users');
  await req('POST', '/beacon/disconnect');
  await req('GET', '/beacon/disconnect');
  await req('GET', '/updates/latest.json');
  await req('POST', '/updates/latest.json');
  await req('GET', `/media/${NOBODY}`);
  await req('POST', `/media/${NOBODY}`);
  await req('OPTIONS', '/servers/me', {
    headers: { Origin: 'app://localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization, content-type' }
  });
  for (const origin of ['http://127.0.0.1:5173', 'http://localhost', 'http://[::1]:1', 'https://evil.example', 'http://127.0.0.1:5x', 'http://127.0.0.10'])
    await req('GET', '/health', { headers: { Origin: origin } });
  await req('GET', '/users/me');
  for (const auth of ['Basic YWxhZGRpbjpvcGVuc2VzYW1l', 'Bearer ', 'Bearer not-a-token', `Bearer ${token(AVA, { exp: CLOCK_S - 10 })}`,
    `Bearer ${token(AVA, { aud: 'anon' })}`, `Bearer ${token(AVA).slice(0, -4)}AAAA`, `Bearer ${token('')}`,
    `Bearer ${token(AVA, { aud: ['other', 'authenticated'] })}`, `bearer   ${token(AVA)}`])
    await req('GET', '/users/me', { token: auth });
  for (const p of ['/servers/%zz', '/servers/%FF', '/servers//me', '/servers/me/', '/servers/%6De', '/%73ervers/me', '/servers/me%2F', '/servers/%00'])
    await req('GET', p, { as: 'ava' });
  await req('POST', '/servers', { as: 'ava', body: '{' });
  await req('POST', '/servers', { as: 'ava', body: '[1]' });
  await req('POST', '/servers', { as: 'ava', body: 'null' });
  await req('POST', '/servers', { as: 'ava', body: '['.repeat(40) + ']'.repeat(40) });
  await req('POST', '/servers/x/y/z', { as: 'ava', body: '{"a":' });
  await req('PATCH', '/users/me', { as: 'ava' });
  await req('POST', '/servers', { as: 'ava', headers: { 'Content-Length': String(4 * 1024 * 1024) }, label: '(a 4 MiB body announced, not sent)' });

  // Live sockets: gateways and broadcast channels.
  const gw: Record<string, GatewaySocket> = {};
  for (const u of ['ava', 'ben', 'chloe', 'dmitri', 'emma']) gw[u] = await openGateway(u);
  await refusedUpgrade('/ws', '/ws (no token)');
  await refusedUpgrade(`/ws?token=${token(AVA, { exp: CLOCK_S - 10 })}`, '/ws?token=<expired>');
  await refusedUpgrade('/realtime/v1/websocket?vsn=2.0.0', '/realtime/v1/websocket (no key)');
  await refusedUpgrade(`/realtime/v1/websocket?apikey=${be.anonKey}&vsn=3.0.0`, '/realtime/v1/websocket?vsn=3.0.0');

  const mine = (await req('GET', '/servers/me', { as: 'ava' })).json as { id: string; name: string }[];
  const OWLS = mine.find((s) => s.name === 'Night Owls')!.id;
  const LAB = mine.find((s) => s.name === 'Speedrun Lab')!.id;
  const owls = (await req('GET', `/servers/${OWLS}`, { as: 'ava' })).json;
  const [GENERAL, RANKED, CHILL] = owls.rooms.map((r: { id: string }) => r.id);
  const ROUTES = (await req('GET', `/servers/${LAB}`, { as: 'chloe' })).json.rooms[0].id;

  const rtAva = await openChannels('rt:ava', true);
  const rtBen = await openChannels('rt:ben', false);
  const rtEmma = await openChannels('rt:emma', false);
  await push(rtAva, '1', '1', `realtime:server:${OWLS}`, 'phx_join', { config: { broadcast: { self: false, ack: true }, private: true }, access_token: token(AVA) });
  await push(rtAva, '2', '2', `realtime:server:${OWLS}:room:${GENERAL}`, 'phx_join', { config: { private: true }, access_token: token(AVA) });
  await push(rtBen, '1', '1', `realtime:server:${OWLS}`, 'phx_join', { config: { broadcast: { self: true } }, access_token: token(BEN) });
  await push(rtEmma, '1', '1', `realtime:server:${OWLS}`, 'phx_join', { access_token: token(EMMA) });
  await push(rtEmma, '2', '2', `realtime:server:${OWLS}:room:${ROUTES}`, 'phx_join', { access_token: token(EMMA) });
  await push(rtEmma, '3', '3', `realtime:server:${LAB}:room:${ROUTES}`, 'phx_join', {});
  await push(rtEmma, '4', '4', 'realtime:lobby', 'phx_join', { access_token: token(EMMA) });
  await push(rtEmma, '5', '5', `realtime:server:${LAB}`, 'phx_join', { access_token: token(EMMA) });
  await push(rtEmma, null, '6', 'phoenix', 'dance', {});
  await push(rtEmma, null, '7', `realtime:server:${OWLS}`, 'broadcast', { type: 'broadcast', event: 'x', payload: {} });
  await send(rtEmma, '{not json');
  await send(rtEmma, Buffer.from([3, 0, 0, 0, 0, 0, 1]));

  // Account set-up and profiles.
  await req('GET', '/users/me', { as: 'frank' });
  await req('POST', '/users/me/setup', { as: 'frank', body: { username: 'ab' } });
  await req('POST', '/users/me/setup', { as: 'frank', body: { username: 'Frank Ocean!' } });
  await req('POST', '/users/me/setup', { as: 'frank', body: { displayName: 'Frank' } });
  await req('POST', '/users/me/setup', { as: 'frank', body: { username: 'Frank_O', displayName: '  Frank  ' } });
  await req('POST', '/users/me/setup', { as: 'frank', body: { username: 'frank_o2' } });
  await req('POST', '/users/me/setup', { as: 'grace', body: { username: 'frank_o' } });
  await req('POST', '/users/me/setup', { as: 'grace', body: { username: 'grace_h', displayName: null } });
  await req('GET', '/servers/me', { as: 'frank' });
  await req('GET', '/friends', { as: 'frank' });
  await req('GET', '/dms/x/messages', { as: 'frank' });
  await req('PATCH', '/users/me', { as: 'frank', body: { displayName: 5 } });
  await req('PATCH', '/users/me', { as: 'frank', body: { avatarUrl: 'ftp://x.example/a.png' } });
  await req('PATCH', '/users/me', { as: 'frank', body: { status: 'away' } });
  await req('PATCH', '/users/me', { as: 'frank', body: { displayName: 'x'.repeat(65) } });
  await req('PATCH', '/users/me', { as: 'frank', body: { displayName: null, status: 'idle', avatarUrl: 'https://img.example/f.png' } });
  await req('POST', '/users/me/avatar', { as: 'frank', body: { image: '!!!' } });
  await req('POST', '/users/me/avatar', { as: 'frank', body: { image: PNG, contentType: 'text/plain' } });
  await req('POST', '/users/me/avatar', { as: 'frank', body: { image: Buffer.from('hello').toString('base64') } });
  await req('POST', '/users/me/avatar', { as: 'frank', body: { contentType: 'image/png' } });
  const avatar = (await req('POST', '/users/me/avatar', { as: 'frank', body: { image: `data:image/png;base64,${PNG}`, contentType: 'image/png' } })).json;
  const media = new URL(avatar.avatarUrl).pathname;
  await req('GET', media);
  await req('HEAD', media);
  await req('GET', '/users/me', { as: 'frank' });
  await req('PATCH', '/users/me', { as: 'ava', body: { status: 'dnd' } });
  await req('PATCH', '/users/me', { as: 'ava', body: { status: 'online' } });
  await req('POST', '/users/me/setup', { as: 'ava', body: { username: 'ava_again' } });
  await req('POST', '/users/me/avatar', { as: 'ava', body: { image: 'A'.repeat(3 * 1024 * 1024 - 100) }, label: '{"image":"AAAA... (3 MiB of base64)"}' });

  // Friends.
  admin('grant-access', 'frank_o');
  admin('grant-access', 'nobody_here');
  await req('GET', '/friends', { as: 'ava' });
  const requests0 = (await req('GET', '/friends/requests', { as: 'ava' })).json;
  await req('POST', '/friends/request', { as: 'ava', body: {} });
  await req('POST', '/friends/request', { as: 'ava', body: { username: 'nobody_here' } });
  await req('POST', '/friends/request', { as: 'ava', body: { username: 'ava_lind' } });
  await req('POST', '/friends/request', { as: 'ava', body: { username: 'ben_okafor' } });
  await req('POST', '/friends/request', { as: 'ava', body: { username: 'emma_reyes' } });
  await req('POST', '/friends/request', { as: 'ava', body: { username: 'DMITRI_V' } });
  const fromFrank = (await req('POST', '/friends/request', { as: 'frank', body: { username: 'ava_lind' } })).json;
  await req('POST', '/friends/decline', { as: 'ava', body: { requestId: fromFrank.id } });
  const again = (await req('POST', '/friends/request', { as: 'frank', body: { username: 'ava_lind' } })).json;
  await req('POST', '/friends/accept', { as: 'ben', body: { requestId: again.id } });
  await req('POST', '/friends/accept', { as: 'ava', body: { requestId: '' } });
  await req('POST', '/friends/accept', { as: 'ava', body: { requestId: 5 } });
  await req('POST', '/friends/accept', { as: 'ava', body: { requestId: again.id } });
  await req('DELETE', `/friends/${requests0.outgoing[0].id}`, { as: 'ava' });
  await req('DELETE', `/friends/${FRANK}`, { as: 'ava' });
  await req('DELETE', `/friends/${NOBODY}`, { as: 'ava' });
  const toFrank = (await req('POST', '/friends/request', { as: 'ben', body: { username: 'frank_o' } })).json;
  await req('DELETE', `/friends/${toFrank.id}`, { as: 'frank' });
  await req('POST', '/friends/block', { as: 'ava', body: { userId: AVA } });
  await req('POST', '/friends/block', { as: 'ava', body: { userId: NOBODY } });
  await req('POST', '/friends/block', { as: 'ava', body: { userId: CHLOE } });
  await req('POST', '/friends/request', { as: 'emma', body: { username: 'frank_o' } });
  await req('POST', '/friends/block', { as: 'frank', body: { userId: EMMA } });
  await req('GET', '/friends/blocks', { as: 'ava' });
  await req('POST', '/dms', { as: 'ava', body: { userId: CHLOE } });
  await req('POST', '/friends/request', { as: 'chloe', body: { username: 'ava_lind' } });
  await req('DELETE', `/friends/blocks/${CHLOE}`, { as: 'ava' });
  await req('DELETE', `/friends/blocks/${CHLOE}`, { as: 'ava' });
  await req('DELETE', '/friends/blocks', { as: 'ava' });
  await req('GET', '/friends/unknown', { as: 'ava' });
  await req('PUT', '/friends', { as: 'ava', body: {} });

  // Direct messages.
  const convs = (await req('GET', '/dms', { as: 'ava' })).json;
  const AB = convs.find((c: { otherUser: { id: string } }) => c.otherUser.id === BEN).id;
  await req('POST', '/dms', { as: 'ava', body: { userId: AVA } });
  await req('POST', '/dms', { as: 'ava', body: { userId: NOBODY } });
  await req('POST', '/dms', { as: 'ava', body: {} });
  await req('POST', '/dms', { as: 'ava', body: { userId: DMITRI } });
  await req('POST', '/dms', { as: 'ava', body: { userId: DMITRI } });
  await req('GET', `/dms/${AB}/messages?limit=2`, { as: 'ava' });
  const page = (await req('GET', `/dms/${AB}/messages?limit=1&cursor=`, { as: 'ava' })).json;
  await req('GET', `/dms/${AB}/messages?limit=1&cursor=${enc(page.olderCursor)}`, { as: 'ben' });
  await req('GET', `/dms/${AB}/messages?cursor=${enc('not a cursor')}`, { as: 'ava' });
  await req('GET', `/dms/${AB}/messages?before=${enc('2029-12-31T00:00:00.000Z')}`, { as: 'ben' });
  await req('GET', `/dms/${AB}/messages?limit=0`, { as: 'ava' });
  await req('GET', `/dms/${AB}/messages?limit=abc`, { as: 'ava' });
  const dm = (await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: { content: '  hi ben <b>bold</b> & "quotes"  ' } })).json;
  await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: { content: '' } });
  await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: { content: ' \n\t ' } });
  await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: { content: 'é'.repeat(4001) } });
  await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: { content: 'é'.repeat(4000) }, label: '{"content":"é × 4000"}' });
  await req('POST', `/dms/${AB}/messages`, { as: 'ava', body: {} });
  await req('PATCH', `/dms/${AB}/messages/${dm.id}`, { as: 'ben', body: { content: 'not mine' } });
  await req('PATCH', `/dms/${AB}/messages/${dm.id}`, { as: 'ava', body: { content: 'hi ben, edited' } });
  await req('PATCH', `/dms/${AB}/messages/${NOBODY}`, { as: 'ava', body: { content: 'x' } });
  await req('DELETE', `/dms/${AB}/messages/${dm.id}`, { as: 'ben' });
  await req('DELETE', `/dms/${AB}/messages/${dm.id}`, { as: 'ava' });
  await req('GET', `/dms/${NOBODY}/messages`, { as: 'ava' });
  await req('GET', `/dms/${AB}/messages`, { as: 'chloe' });
  await req('GET', `/dms/${AB}`, { as: 'ava' });
  await req('PUT', `/dms/${AB}/messages`, { as: 'ava', body: {} });
  await req('GET', `/dms/${AB}/messages/${NOBODY}`, { as: 'ava' });
  await send(gw.ava, JSON.stringify({ type: 'typing_start', conversationId: AB }));
  await send(gw.ava, JSON.stringify({ type: 'typing_stop', conversationId: AB }));
  await send(gw.ava, JSON.stringify({ type: 'typing_start' }));
  await send(gw.ava, JSON.stringify({ type: 'typing_start', conversationId: NOBODY }));
  await send(gw.ava, 'hello');
  await send(gw.ava, JSON.stringify({ type: 5 }));
  await send(gw.ava, JSON.stringify({ type: 'dance' }));
  await send(gw.ava, Buffer.from('binary'));
  await send(gw.ava, JSON.stringify({ type: 'ping' }));

  // Servers, rooms, members, invites and room messages.
  await req('GET', '/servers', { as: 'ava' });
  await req('POST', '/servers', { as: 'ava', body: { name: '   ' } });
  await req('POST', '/servers', { as: 'ava', body: { name: 'x'.repeat(65) } });
  await req('POST', '/servers', { as: 'ava', body: { name: 'Raid', iconEmoji: 'x'.repeat(17) } });
  const RAID = (await req('POST', '/servers', { as: 'ava', body: { name: '  Raid Night  ', iconEmoji: '🎮' } })).json.id;
  const raid = (await req('GET', `/servers/${RAID}`, { as: 'ava' })).json;
  const RAID_GENERAL = raid.rooms[0].id;
  await req('GET', `/servers/${RAID}`, { as: 'ben' });
  await req('PATCH', '/servers/me', { as: 'ava', body: {} });
  await req('PUT', `/servers/${RAID}`, { as: 'ava', body: {} });
  await req('POST', `/servers/${RAID}/invites`, { as: 'ava', body: { maxUses: 0 } });
  await req('POST', `/servers/${RAID}/invites`, { as: 'ava', body: { expiresInHours: 1.5 } });
  await req('POST', `/servers/${RAID}/invites`, { as: 'ava', body: {} });
  const code = (await req('POST', `/servers/${RAID}/invites`, { as: 'ava', body: { maxUses: 2, expiresInHours: 24 } })).json.code;
  await req('POST', `/servers/join/${code}`, { as: 'ben' });
  await req('POST', `/servers/join/${code}`, { as: 'ben' });
  await req('POST', '/servers/join/nope', { as: 'ben' });
  await req('GET', `/servers/join/${code}`, { as: 'ben' });
  await req('POST', `/servers/join/${code}`, { as: 'grace' });
  await req('POST', `/servers/join/${code}`, { as: 'emma' });
  await req('GET', '/servers/me', { as: 'grace' });
  admin('suspend', '--reason', 'Spam <script>', 'grace_h');
  await req('GET', '/users/me', { as: 'grace' });
  await req('GET', '/servers/me', { as: 'grace' });
  await req('POST', `/servers/join/${code}`, { as: 'grace' });
  await req('POST', `/voice/rooms/${RAID_GENERAL}/join`, { as: 'grace', body: {} });
  admin('unsuspend', 'grace_h');
  await req('PATCH', `/servers/${RAID}`, { as: 'ben', body: { name: 'Mine now' } });
  await req('PATCH', `/servers/${RAID}/members/${BEN}`, { as: 'ava', body: { role: 'king' } });
  await req('PATCH', `/servers/${RAID}/members/${BEN}`, { as: 'ava', body: { role: 'admin' } });
  await req('PATCH', `/servers/${RAID}/members/${GRACE}`, { as: 'ben', body: { role: 'admin' } });
  await req('PATCH', `/servers/${RAID}/members/${AVA}`, { as: 'ava', body: { role: 'member' } });
  await req('PATCH', `/servers/${RAID}/members/${NOBODY}`, { as: 'ava', body: { role: 'member' } });
  await req('PATCH', `/servers/${RAID}`, { as: 'ben', body: { iconUrl: 5 } });
  await req('PATCH', `/servers/${RAID}`, { as: 'ben', body: { iconUrl: 'javascript:alert(1)' } });
  await req('PATCH', `/servers/${RAID}`, { as: 'ben', body: { name: 'Raid Night II', iconUrl: 'https://img.example/raid.png', iconEmoji: null } });
  await req('POST', `/servers/${RAID}/icon`, { as: 'ben', body: { image: 'bm90IGFuIGltYWdl' } });
  const icon = (await req('POST', `/servers/${RAID}/icon`, { as: 'ava', body: { image: PNG } })).json;
  await req('PATCH', `/servers/${RAID}`, { as: 'ava', body: { iconUrl: icon.iconUrl } });
  await req('GET', `/servers/${RAID}`, { as: 'grace' });
  await req('DELETE', `/servers/${RAID}/icon`, { as: 'ava' });
  await req('POST', `/servers/${RAID}/icon`, { as: 'grace', body: { image: PNG } });
  await req('POST', `/servers/${RAID}/rooms`, { as: 'ava', body: { name: 'x', maxParticipants: 100 } });
  await req('POST', `/servers/${RAID}/rooms`, { as: 'grace', body: { name: 'mine' } });
  const VOICE1 = (await req('POST', `/servers/${RAID}/rooms`, { as: 'ava', body: { name: 'voice-1', maxParticipants: 1 } })).json.id;
  await req('PATCH', `/servers/${RAID}/rooms/${VOICE1}`, { as: 'ava', body: { name: 'voice-one', maxParticipants: null } });
  await req('PATCH', `/servers/${RAID}/rooms/${VOICE1}`, { as: 'grace', body: { name: 'nope' } });
  await req('PATCH', `/servers/${RAID}/rooms/${NOBODY}`, { as: 'ava', body: { name: 'x' } });
  await req('PATCH', `/servers/${RAID}/rooms/${GENERAL}`, { as: 'ava', body: { name: 'x' } });
  await req('POST', `/servers/${RAID}/rooms/${VOICE1}`, { as: 'ava', body: {} });
  await req('GET', `/servers/${RAID}/rooms`, { as: 'ava' });
  const msgs = `/servers/${RAID}/rooms/${RAID_GENERAL}/messages`;
  const rm = (await req('POST', msgs, { as: 'ben', body: { content: 'gg <i>all</i>' } })).json;
  await req('POST', msgs, { as: 'ben', body: { content: '' } });
  await req('GET', `${msgs}?limit=1`, { as: 'grace' });
  await req('GET', `${msgs}?before=${enc('2029-01-01T00:00:00.000Z')}`, { as: 'grace' });
  await req('PATCH', `${msgs}/${rm.id}`, { as: 'grace', body: { content: 'hijack' } });
  await req('PATCH', `${msgs}/${rm.id}`, { as: 'ben', body: { content: 'gg all' } });
  await req('DELETE', `${msgs}/${rm.id}`, { as: 'grace' });
  await req('DELETE', `${msgs}/${rm.id}`, { as: 'ava' });
  await req('PATCH', `${msgs}/${rm.id}`, { as: 'ben', body: { content: 'again' } });
  await req('DELETE', msgs, { as: 'ava' });
  await req('GET', `${msgs}/x/y`, { as: 'ava' });
  await req('GET', `/servers/${RAID}/rooms/${NOBODY}/messages`, { as: 'ava' });
  await req('POST', `/servers/${RAID}/invite-friend`, { as: 'ava', body: { userId: EMMA } });
  await req('POST', `/servers/${RAID}/invite-friend`, { as: 'ava', body: { userId: BEN } });
  await req('POST', `/servers/${RAID}/invite-friend`, { as: 'ava', body: { userId: DMITRI } });
  await req('DELETE', `/servers/${RAID}/members/${AVA}`, { as: 'ben' });
  await req('DELETE', `/servers/${RAID}/members/${BEN}`, { as: 'ben' });
  await req('DELETE', `/servers/${RAID}/members/${NOBODY}`, { as: 'ben' });
  await req('DELETE', `/servers/${RAID}/members/${BEN}`, { as: 'grace' });
  await req('DELETE', `/servers/${RAID}/members/${GRACE}`, { as: 'ben' });
  await req('GET', `/servers/${RAID}/members/${BEN}`, { as: 'ava' });
  await req('DELETE', `/servers/${RAID}/leave`, { as: 'ava' });
  await req('POST', `/servers/${RAID}/leave`, { as: 'ben' });
  await req('DELETE', `/servers/${RAID}/rooms/${VOICE1}`, { as: 'ava' });
  await req('DELETE', `/servers/${RAID}`, { as: 'ben' });
  await req('DELETE', `/servers/${RAID}`, { as: 'ava' });

  // Room messages where both kinds of socket listen.
  const owlsMsgs = `/servers/${OWLS}/rooms/${GENERAL}/messages`;
  await req('GET', owlsMsgs, { as: 'dmitri' });
  const om = (await req('POST', owlsMsgs, { as: 'ben', body: { content: 'who is around?' } })).json;
  await req('PATCH', `${owlsMsgs}/${om.id}`, { as: 'ben', body: { content: 'who is around tonight?' } });
  await req('DELETE', `${owlsMsgs}/${om.id}`, { as: 'ava' });
  await req('GET', `/servers/${OWLS}/rooms/${RANKED}/messages?limit=1`, { as: 'chloe' });

  // Channel broadcasts from clients.
  await push(rtBen, '2', '2', `realtime:server:${OWLS}:room:${GENERAL}`, 'phx_join', { access_token: token(BEN) });
  await push(rtAva, '2', '3', `realtime:server:${OWLS}:room:${GENERAL}`, 'broadcast', { type: 'broadcast', event: 'typing', payload: { user_id: AVA, room_id: GENERAL } });
  await push(rtAva, '2', '4', `realtime:server:${OWLS}:room:${GENERAL}`, 'broadcast', { type: 'broadcast', event: 'typing', payload: { userId: BEN } });
  await push(rtAva, '2', '5', `realtime:server:${OWLS}:room:${GENERAL}`, 'broadcast', { type: 'broadcast', event: 'typing', payload: { user_id: AVA, room_id: CHILL } });
  await push(rtAva, '1', '6', `realtime:server:${OWLS}`, 'broadcast', { type: 'broadcast', event: 'hello', payload: { text: '<b>hi</b>' } });
  await push(rtAva, '1', '7', `realtime:server:${OWLS}`, 'broadcast', { type: 'broadcast', event: 'room_message', payload: {} });
  await push(rtAva, '1', '8', `realtime:server:${OWLS}`, 'broadcast', { type: 'broadcast', event: 'big', payload: { x: 'x'.repeat(70_000) } });
  await push(rtBen, '1', '3', `realtime:server:${OWLS}`, 'broadcast', { type: 'broadcast', event: 'echo', payload: { n: 1 } });
  await send(rtAva, binaryPush('1', '9', `realtime:server:${OWLS}`, 'shape', 1, Buffer.from('{"sides":3}')));
  await send(rtAva, binaryPush('1', '10', `realtime:server:${OWLS}`, 'bytes', 0, Buffer.from([0, 1, 2, 255])));
  await send(rtAva, binaryPush('1', '11', `realtime:server:${OWLS}`, 'bad', 1, Buffer.from('{oops')));
  await push(rtBen, '2', '4', `realtime:server:${OWLS}:room:${GENERAL}`, 'access_token', { access_token: token(AVA) });
  await push(rtBen, '1', '5', `realtime:server:${OWLS}`, 'access_token', { access_token: token(BEN) });
  await push(rtAva, '2', '12', `realtime:server:${OWLS}:room:${GENERAL}`, 'phx_leave', {});
  await push(rtAva, '2', '13', `realtime:server:${OWLS}:room:${GENERAL}`, 'broadcast', { type: 'broadcast', event: 'late', payload: {} });
  await push(rtAva, '1', '14', `realtime:server:${OWLS}`, 'presence', {});
  const rest = '/realtime/v1/api/broadcast';
  const key = { apikey: be.anonKey };
  const one = (topic: string, event: string, payload: unknown = {}) => ({ messages: [{ topic, event, payload, private: true }] });
  await req('POST', rest, { as: 'ava', headers: key, body: one(`server:${OWLS}`, 'note', { text: 'from the REST call' }) });
  await req('POST', rest, { as: 'ava', body: one(`server:${OWLS}`, 'note') });
  await req('POST', `${rest}?apikey=${be.anonKey}`, { as: 'ava', body: one(`server:${OWLS}`, 'note', { via: 'query' }) });
  await req('POST', rest, { as: 'ava', headers: key, body: { messages: 'no' } });
  await req('POST', rest, { as: 'ava', headers: key, body: { messages: Array.from({ length: 101 }, () => ({ topic: `server:${OWLS}`, event: 'x' })) }, label: '{"messages":[... 101 entries]}' });
  await req('POST', rest, { as: 'ava', headers: key, body: { messages: [{ topic: `server:${OWLS}` }] } });
  await req('POST', rest, { as: 'ava', headers: key, body: one('lobby', 'note') });
  await req('POST', rest, { as: 'emma', headers: key, body: one(`server:${OWLS}`, 'note') });
  await req('POST', rest, { as: 'ava', headers: key, body: one(`server:${OWLS}`, 'server_member_left') });
  await req('POST', rest, { as: 'ava', headers: key, body: one(`server:${OWLS}:room:${GENERAL}`, 'typing_stop', { user_id: BEN }) });
  await req('POST', rest, { headers: key, body: one(`server:${OWLS}`, 'note') });
  await req('GET', rest, { as: 'ava', headers: key });
  await req('POST', `${rest}/extra`, { as: 'ava', headers: key, body: one(`server:${OWLS}`, 'note') });

  // Voice.
  const voice = (room: string, action: string) => `/voice/rooms/${room}/${action}`;
  const DUO = (await req('POST', `/servers/${OWLS}/rooms`, { as: 'ben', body: { name: 'duo', maxParticipants: 1 } })).json.id;
  await req('POST', voice(GENERAL, 'join'), { body: {} });
  await req('POST', voice(GENERAL, 'join'), { as: 'emma', body: {} });
  await req('POST', voice(NOBODY, 'join'), { as: 'ava', body: {} });
  await req('POST', voice(GENERAL, 'join'), { as: 'ava', body: { platform: 5 } });
  await req('POST', voice(GENERAL, 'join'), { as: 'ava', body: '{' });
  await req('POST', voice(GENERAL, 'join'), { as: 'ava', body: { platform: 'desktop' } });
  await req('POST', voice(GENERAL, 'join'), { as: 'ava', body: {} });
  await req('POST', voice(GENERAL, 'token'), { as: 'ben' });
  await req('POST', voice(GENERAL, 'join'), { as: 'frank', body: {} });
  await req('GET', voice(GENERAL, 'join'), { as: 'ava' });
  await req('POST', voice(GENERAL, 'leave'), { as: 'ava' });
  await req('POST', voice(GENERAL, 'dance'), { as: 'ava' });
  await req('POST', `/voice/rooms/${GENERAL}`, { as: 'ava' });
  await req('POST', `/voice/rooms/${GENERAL}/join/`, { as: 'ava', body: {} });
  await req('POST', `/voice/rooms//${GENERAL}/join`, { as: 'ava', body: {} });
  await req('POST', `/voice/rooms/${GENERAL}/%6Aoin`, { as: 'ava', body: {} });
  await req('POST', `/voice/rooms/%zz/join`, { as: 'ava', body: {} });
  await req('POST', voice(DUO, 'join'), { as: 'ava', body: {} });
  await req('POST', voice(DUO, 'join'), { as: 'ben', body: {} });
  await req('POST', voice(DUO, 'token'), { as: 'chloe' });
  await req('GET', `/servers/${OWLS}`, { as: 'dmitri' });
  await req('DELETE', voice(GENERAL, 'leave'), { as: 'ava' });
  await req('DELETE', voice(DUO, 'leave'), { as: 'ava' });
  await req('DELETE', voice(DUO, 'leave'));
  await req('POST', voice(GENERAL, 'join'), { as: 'dmitri', body: {} });
  await req('POST', voice(CHILL, 'join'), { as: 'chloe', body: {} });
  await req('DELETE', `/servers/${OWLS}/members/${DMITRI}`, { as: 'ava' });
  await req('DELETE', `/servers/${OWLS}/rooms/${CHILL}`, { as: 'ava' });
  await req('DELETE', `/servers/${OWLS}/rooms/${DUO}`, { as: 'ben' });
  await req('GET', `/servers/${OWLS}`, { as: 'ben' });

  // The sign-in service: the demo picker, codes bound to the app's verifier, sessions.
  const authorize = '/auth/v1/authorize';
  const auth = (k = be.anonKey) => ({ apikey: k });
  const VERIFIER = 'v'.repeat(64);
  const challenge = createHash('sha256').update(VERIFIER).digest('base64url');
  const start = (provider: string, redirect = 'juv://auth/callback', proof = `&code_challenge=${challenge}&code_challenge_method=s256`) =>
    `${authorize}?provider=${provider}&redirect_to=${enc(redirect)}${proof}`;
  const flowOf = (r: Reply) => /name="flow" value="([0-9a-f]+)"/.exec(r.text)![1];
  const codeOf = (r: Reply) => new URL(r.headers.location).searchParams.get('code')!;
  const pkce = '/auth/v1/token?grant_type=pkce';
  // A whole sign-in at the picker: the session the exchange answers.
  const signIn = async (provider: string, redirect: string, choice: Record<string, string>) => {
    const flow = flowOf(await req('GET', start(provider, redirect)));
    const code = codeOf(await req('POST', authorize, { form: { flow, ...choice } }));
    return (await req('POST', pkce, { headers: auth(), body: { auth_code: code, code_verifier: VERIFIER } })).json;
  };
  const flow = flowOf(await req('GET', start('discord')));
  await req('GET', start('github'));
  await req('GET', start('google', 'https://evil.example/cb'));
  await req('GET', `${authorize}?provider=google`);
  await req('GET', start('google', 'juv://auth/callback', `&code_challenge=${VERIFIER}&code_challenge_method=plain`));
  await req('PUT', authorize);
  await req('POST', authorize, { form: { flow, user_id: NOBODY } });
  await req('POST', authorize, { form: { flow, name: '   ' } });
  await req('POST', authorize, { form: { flow: 'f'.repeat(32), user_id: AVA } });
  await req('POST', authorize, { form: { provider: 'discord', redirect_to: 'juv://auth/callback', user_id: AVA } });
  const signedIn = await req('POST', authorize, { form: { flow, user_id: AVA } });
  await req('POST', authorize, { form: { flow, user_id: AVA } });
  await req('GET', `/auth/v1/callback?state=${'f'.repeat(32)}&code=x`);
  const avaCode = codeOf(signedIn);
  await req('POST', pkce, { body: { auth_code: avaCode, code_verifier: VERIFIER } });
  await req('POST', pkce, { headers: auth(), body: { auth_code: avaCode } });
  const session = (await req('POST', pkce, { headers: auth(), body: { auth_code: avaCode, code_verifier: VERIFIER } })).json;
  await req('POST', pkce, { headers: auth(), body: { auth_code: avaCode, code_verifier: VERIFIER } });
  const access = session.access_token;
  const refresh = session.refresh_token;
  const stolen = codeOf(await req('POST', authorize, { form: { flow: flowOf(await req('GET', start('google', 'app://localhost/x'))), name: 'Hana <Sato>' } }));
  await req('POST', pkce, { headers: auth(), body: { auth_code: stolen, code_verifier: 'w'.repeat(64) } });
  await req('POST', pkce, { headers: auth(), body: { auth_code: stolen, code_verifier: VERIFIER } });
  await req('GET', '/auth/v1/user', { token: `Bearer ${access}`, headers: auth() });
  await req('GET', '/auth/v1/user', { token: `Bearer ${access}` });
  await req('GET', '/auth/v1/user', { token: `Bearer ${access}`, headers: auth('wrong') });
  await req('GET', `/auth/v1/user?apikey=${be.anonKey}`, { token: `Bearer ${access}` });
  await req('GET', '/auth/v1/user', { headers: auth() });
  await req('GET', '/auth/v1/user', { token: `Bearer ${be.anonKey}`, headers: auth() });
  await req('GET', '/auth/v1/user', { as: 'frank', headers: auth() });
  await req('POST', '/auth/v1/user', { as: 'frank', headers: auth() });
  await req('GET', '/auth/v1/user/', { as: 'frank', headers: auth() });
  await req('GET', '/auth/v1/nope', { headers: auth() });
  const token1 = '/auth/v1/token?grant_type=refresh_token';
  await req('POST', '/auth/v1/token?grant_type=password', { headers: auth(), body: { refresh_token: refresh } });
  await req('POST', token1, { headers: auth(), body: {} });
  await req('POST', token1, { headers: auth(), body: '{"refresh_token":' });
  await req('POST', token1, { headers: auth(), body: { refresh_token: 'f'.repeat(32) } });
  await req('GET', token1, { headers: auth() });
  const next = (await req('POST', token1, { headers: auth(), body: { refresh_token: refresh } })).json.refresh_token;
  await req('POST', token1, { headers: auth(), body: { refresh_token: refresh } });
  await req('POST', token1, { headers: auth(), body: { refresh_token: next } });
  await req('GET', '/auth/v1/user', { token: `Bearer ${access}`, headers: auth() });
  await req('GET', '/users/me', { token: `Bearer ${access}` });
  const second = (await signIn('google', 'app://localhost', { user_id: BEN })).access_token;
  // A gateway of that session closes when it signs out.
  await open(new GatewaySocket('gw:ben-session'), `/ws?token=${enc(second)}`, '/ws?token=<ben session>');
  await req('POST', '/auth/v1/logout?scope=weird', { token: `Bearer ${second}`, headers: auth() });
  await req('GET', '/auth/v1/logout', { token: `Bearer ${second}`, headers: auth() });
  await req('POST', '/auth/v1/logout?scope=local', { token: `Bearer ${second}`, headers: auth() });
  await req('GET', '/auth/v1/user', { token: `Bearer ${second}`, headers: auth() });
  await req('POST', '/auth/v1/logout', { token: `Bearer ${second}`, headers: auth() });
  await req('GET', '/servers/me', { token: `Bearer ${second}` });
  const hana = await signIn('google', 'juv://auth/callback/deep', { name: 'Hana <Sato>' });
  await req('GET', '/users/me', { token: `Bearer ${hana.access_token}` });
  await req('GET', authorize.replace('authorize', '%61uthorize') + '?provider=discord');

  // Resuming: a second window of Chloé's closes, misses a message, and resumes where it was;
  // a renewed token is taken; a point ahead of the log cannot be resumed.
  const chloe2 = await open(new GatewaySocket('gw:chloe2'), `/ws?token=${enc(token(CHLOE))}`, '/ws?token=<chloe>');
  const readySeq = Number(/"seq":(\d+),"type":"ready"/.exec(transcript.filter((l) => l.includes('gw:chloe2 <-')).join('\n'))![1]);
  requests++;
  note('\n> close gw:chloe2');
  chloe2.ws.close();
  await waitFor(() => chloe2.closed, 'gw:chloe2 closed');
  await settleAll();
  await req('POST', `/servers/${OWLS}/rooms/${GENERAL}/messages`, { as: 'ava', body: { content: 'while chloe was away' } });
  const chloe3 = await open(new GatewaySocket('gw:chloe3'), `/ws?token=${enc(token(CHLOE))}&resume=${readySeq}`, '/ws?token=<chloe>&resume=<seq of gw:chloe2 ready>');
  await send(chloe3, JSON.stringify({ type: 'auth', token: token(CHLOE, { exp: CLOCK_S + 40 * 86400 }) }));
  await send(chloe3, JSON.stringify({ type: 'auth', token: token(BEN) }));
  await open(new GatewaySocket('gw:chloe4'), `/ws?token=${enc(token(CHLOE))}&resume=999999`, '/ws?token=<chloe>&resume=999999');

  // Closing sockets: presence leaves with the last gateway of a user.
  requests++;
  note('\n> close gw:emma');
  gw.emma.ws.close();
  await waitFor(() => gw.emma.closed, 'gw:emma closed');
  await settleAll();

  const text = normalise(`${transcript.join('\n')}\n(${requests} requests and frames)\n`);
  if (process.env.JUV_GOLDEN_UPDATE === '1') {
    fs.writeFileSync(GOLDEN, text);
    console.log(`wrote ${GOLDEN}: ${requests} requests and frames`);
    return;
  }
  const golden = fs.readFileSync(GOLDEN, 'utf8');
  if (text !== golden) {
    const a = text.split('\n');
    const b = golden.split('\n');
    const i = a.findIndex((line, k) => line !== b[k]);
    throw new Error(
      `answers differ from ${path.basename(GOLDEN)} at line ${i + 1}:\n` +
        `expected: ${b.slice(Math.max(0, i - 3), i + 3).join('\n          ')}\n` +
        `actual:   ${a.slice(Math.max(0, i - 3), i + 3).join('\n          ')}\n` +
        `(JUV_GOLDEN_UPDATE=1 rewrites the file when a change of answers is intended)`
    );
  }
});
