// Several backend nodes behind nginx, fan-out through NATS: what one user does on one node
// reaches a user on the other, presence is the union over nodes, and a client whose node dies
// reconnects through nginx to the other and catches up with nothing lost or repeated.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { authorizeCallback, pkceAuthorizeUrl, pkcePair, signInSession } from '../support/api';
import { startBackend, type Backend } from '../support/backend';
import { serverBinary, startCluster, startNats, type Cluster } from '../support/cluster';
import { GatewayClient, restCaller, type RestCaller } from '../support/gateway';
import { until } from '../support/wait';

const enc = encodeURIComponent;
let cl: Cluster;
let viaProxy: RestCaller;
const direct: RestCaller[] = [];

interface User {
  id: string;
  token: string;
  refresh: string;
  username: string;
}

beforeAll(async () => {
  cl = await startCluster({ store: 'postgres', args: ['--seed'] });
  viaProxy = restCaller(() => cl.url);
  direct.push(restCaller(() => cl.nodes[0].url), restCaller(() => cl.nodes[1].url));
});
afterAll(async () => {
  await cl?.stop();
});

// A real sign-in (authorization code with PKCE) on the node `signInOn`, then the profile set up.
async function signUp(name: string, signInOn: number): Promise<User> {
  const node = cl.nodes[signInOn];
  const s = await signInSession(node.url, node.anonKey, { name });
  const username = `${name.toLowerCase()}_${crypto.randomUUID().slice(0, 6)}`;
  const r = await direct[signInOn](s.access_token, 'POST', '/users/me/setup', { username, displayName: name });
  expect(r.status).toBe(201);
  return { id: s.user.id, token: s.access_token, refresh: s.refresh_token, username };
}

// A gateway connection and the node it landed on.
async function gateway(wsUrl: string, token: string, query = ''): Promise<{ g: GatewayClient; node: number | null }> {
  const ws = new WebSocket(`${wsUrl}/ws?token=${enc(token)}${query}`);
  let node: number | null = null;
  ws.once('upgrade', (res) => {
    if (res.headers['x-juv-upstream']) node = cl.nodeOf(res.headers);
  });
  const g = new GatewayClient(ws);
  await new Promise<void>((resolve, reject) => {
    ws.once('open', () => resolve());
    ws.once('error', reject);
  });
  return { g, node };
}

// A raw channel socket joined to one private topic; records the broadcasts it gets.
async function channel(wsUrl: string, anonKey: string, token: string, topic: string) {
  const ws = new WebSocket(`${wsUrl}/realtime/v1/websocket?apikey=${enc(anonKey)}&vsn=1.0.0`);
  const got: Array<{ event: string; payload: Record<string, unknown> }> = [];
  let joined: unknown = null;
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.event === 'phx_reply' && m.ref === '1') joined = m.payload;
    if (m.event === 'broadcast') got.push({ event: m.payload.event, payload: m.payload.payload });
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  ws.send(JSON.stringify({ topic: `realtime:${topic}`, event: 'phx_join', payload: { access_token: token, config: { private: true } }, ref: '1', join_ref: '1' }));
  await until(() => joined !== null, 10_000);
  expect(joined).toMatchObject({ status: 'ok' });
  let ref = 1;
  return {
    ws,
    got,
    send(event: string, payload: unknown) {
      ref += 1;
      ws.send(JSON.stringify({ topic: `realtime:${topic}`, event: 'broadcast', payload: { type: 'broadcast', event, payload }, ref: String(ref), join_ref: '1' }));
    }
  };
}

describe('two nodes behind nginx', () => {
  it('the sample nginx site of deploy/ is one nginx accepts', () => {
    const site = path.resolve(import.meta.dirname, '../../deploy/nginx.conf');
    const conf = path.join(cl.dir, 'sample-check.conf');
    fs.writeFileSync(conf, `pid ${cl.dir}/sample.pid;\nevents {}\nhttp { include ${site}; }\n`);
    const r = spawnSync(serverBinary('nginx'), ['-t', '-c', conf, '-p', cl.dir, '-e', path.join(cl.dir, 'sample-error.log')], { encoding: 'utf8' });
    expect(r.status, r.stderr).toBe(0);
  });

  // Two voice servers apart on the cluster's store: Ava (through nginx, on node 1) and Ben (on
  // node 2) join one room's voice, its server is killed, and both end up in the same call on the
  // other one. The voice cluster program of the backend's C++ tests does this against the nodes
  // named in its environment.
  it('moves a call whose voice server dies to the other voice server, for users on both nodes', async () => {
    const bin = path.resolve(import.meta.dirname, '../../build/tests/backend_voice_cluster_test');
    expect(fs.existsSync(bin), `${bin} is missing: build the backend_voice_cluster_test target`).toBe(true);
    const run = spawn(bin, ['--gtest_filter=VoiceCluster.LostVoiceServerMovesTheCallToTheOtherOne'], {
      env: {
        ...process.env,
        JUV_BACKEND_BIN: process.env.JUV_BACKEND_BIN ?? path.resolve(import.meta.dirname, '../../build/juv-backend'),
        JUV_CLUSTER_API_A: cl.url,
        JUV_CLUSTER_API_B: cl.nodes[1].url,
        JUV_CLUSTER_DB: cl.nodes[0].dbPath,
        JUV_CLUSTER_SECRET: cl.nodes[0].secret
      },
      stdio: ['ignore', 'pipe', 'pipe']
    });
    let out = '';
    run.stdout!.on('data', (d) => (out += d));
    run.stderr!.on('data', (d) => (out += d));
    const code = await new Promise<number | null>((resolve) => run.once('exit', resolve));
    expect(code, out).toBe(0);
    expect(out).toMatch(/\[ {7}OK \] VoiceCluster\.LostVoiceServerMovesTheCallToTheOtherOne/);
  }, 120_000);

  it('carries events between nodes, keeps presence over both and resumes on the other node after one dies', async () => {
    // Ava and Ben sign in through node 1, Cai through node 2; Ben is then served by node 2
    // with that session, and Cai only ever connects to node 1.
    const ava = await signUp('Ava', 0);
    const ben = await signUp('Ben', 0);
    const cai = await signUp('Cai', 1);
    const ok = async (p: Promise<{ status: number; body: any }>) => {
      const r = await p;
      expect(r.status, JSON.stringify(r.body)).toBeLessThan(300);
      return r.body;
    };
    const server = await ok(viaProxy(ava.token, 'POST', '/servers', { name: 'Both nodes' }));
    const sp = `/servers/${enc(server.id)}`;
    const code = (await ok(viaProxy(ava.token, 'POST', `${sp}/invites`, {}))).code;
    await ok(direct[1](ben.token, 'POST', `/servers/join/${enc(code)}`));
    await ok(direct[0](cai.token, 'POST', `/servers/join/${enc(code)}`));
    const roomId = (await ok(viaProxy(ava.token, 'GET', sp))).rooms[0].id;
    const req = await ok(direct[0](ava.token, 'POST', '/friends/request', { username: ben.username }));
    await ok(direct[1](ben.token, 'POST', '/friends/accept', { requestId: req.id }));
    const conv = await ok(direct[1](ben.token, 'POST', '/dms', { userId: ava.id }));

    // Sign-in sessions and their refresh rotation work on either node: a refresh on node 2 of a
    // session begun on node 1, and the spent refresh token refused on node 1 (it ends the session).
    const refresh = (on: number, token: string) =>
      fetch(`${cl.nodes[on].url}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { apikey: cl.nodes[on].anonKey, 'content-type': 'application/json' },
        body: JSON.stringify({ refresh_token: token })
      });
    // The sign-in itself may also move: authorised on node 1, its code exchanged on node 2.
    const { verifier, challenge } = pkcePair();
    const callback = await authorizeCallback(pkceAuthorizeUrl(cl.nodes[0].url, challenge), { name: 'Ava' });
    const exchanged = await fetch(`${cl.nodes[1].url}/auth/v1/token?grant_type=pkce`, {
      method: 'POST',
      headers: { apikey: cl.nodes[1].anonKey, 'content-type': 'application/json' },
      body: JSON.stringify({ auth_code: new URL(callback).searchParams.get('code'), code_verifier: verifier })
    });
    expect(exchanged.status).toBe(200);
    const spare = (await exchanged.json()) as { refresh_token: string; user: { id: string } };
    expect(spare.user.id).toBe(ava.id);
    const rotated = await refresh(1, spare.refresh_token);
    expect(rotated.status).toBe(200);
    expect((await rotated.json()).refresh_token).not.toBe(spare.refresh_token);
    expect((await refresh(0, spare.refresh_token)).status).toBe(400);

    // Ben is on node 2 first; Ava and Cai come through nginx, which sends them to node 1.
    const b = (await gateway(cl.nodes[1].wsUrl, ben.token)).g;
    await b.waitFor((m) => m.type === 'ready');
    const { g: a, node: aNode } = await gateway(cl.wsUrl, ava.token);
    expect(aNode).toBe(0);
    const c = await gateway(cl.wsUrl, cai.token);
    expect(c.node).toBe(0);
    await b.waitFor((m) => m.type === 'friend_online' && m.userId === ava.id, 10_000);
    await b.waitFor((m) => m.type === 'user_status_changed' && m.userId === cai.id && m.status === 'online', 10_000);

    // Broadcast channels: Ava's channel through nginx (node 1), Ben's on node 2; a channel
    // token of a session from node 1 is accepted on node 2.
    const topic = `server:${server.id}:room:${roomId}`;
    const chA = await channel(cl.wsUrl, cl.nodes[0].anonKey, ava.token, topic);
    const chB = await channel(cl.nodes[1].wsUrl, cl.nodes[1].anonKey, ben.token, topic);

    // A room message from node 1: Ben's gateway and channel on node 2 get it.
    const first = await ok(viaProxy(ava.token, 'POST', `${sp}/rooms/${enc(roomId)}/messages`, { content: 'from node 1' }));
    await b.waitFor((m) => m.type === 'server_event' && m.event === 'room_message' && m.payload.id === first.id, 10_000);
    await until(() => chB.got.some((m) => m.event === 'room_message' && m.payload.id === first.id), 10_000);
    // A direct message from node 2 reaches Ava on node 1; so does Ben's typing.
    const dm = await ok(direct[1](ben.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'from node 2' }));
    await a.waitFor((m) => m.type === 'dm_message' && m.message?.id === dm.id, 10_000);
    b.ws.send(JSON.stringify({ type: 'typing_start', conversationId: conv.id }));
    const typing = await a.waitFor((m) => m.type === 'dm_typing', 10_000);
    expect(typing.seq).toBeUndefined();
    // A client's own broadcast on a channel crosses too.
    chA.send('typing', { user_id: ava.id, room_id: roomId });
    await until(() => chB.got.some((m) => m.event === 'typing' && m.payload.user_id === ava.id), 10_000);
    // Voice roster: Ben joins voice on node 2, Ava sees him in it.
    await ok(direct[1](ben.token, 'POST', `/voice/rooms/${enc(roomId)}/join`, {}));
    await a.waitFor((m) => m.type === 'voice_room_user_joined' && m.participant?.userId === ben.id, 10_000);

    // Node 1 dies. Ben keeps writing; Ava's client reconnects through nginx from the last
    // number it saw and lands on node 2.
    await a.settle();
    const seen = () => a.messages.filter((m) => typeof m.seq === 'number' && m.type !== 'ready');
    const lastSeq = Math.max(...seen().map((m) => m.seq));
    cl.nodes[0].kill('SIGKILL');
    await a.waitClosed(10_000);
    const posted: string[] = [];
    for (let i = 0; i < 5; i++)
      posted.push((await ok(direct[1](ben.token, 'POST', `${sp}/rooms/${enc(roomId)}/messages`, { content: `while away ${i}` }))).id);
    const again = await gateway(cl.wsUrl, ava.token, `&resume=${lastSeq}`);
    expect(again.node).toBe(1);
    const ready = await again.g.waitFor((m) => m.type === 'ready', 10_000);
    expect(ready.resumed).toBe(true);
    for (let i = 0; i < 3; i++)
      posted.push((await ok(direct[1](ben.token, 'POST', `${sp}/rooms/${enc(roomId)}/messages`, { content: `after ${i}` }))).id);
    const roomMessages = () =>
      again.g.messages.filter((m) => m.type === 'server_event' && m.event === 'room_message').map((m) => m.payload.id);
    await until(() => roomMessages().length >= posted.length, 10_000);
    await again.g.settle();
    expect(roomMessages()).toEqual(posted);
    const seqs = again.g.messages.filter((m) => typeof m.seq === 'number' && m.type !== 'ready').map((m) => m.seq);
    expect(seqs.every((s) => s > lastSeq)).toBe(true);
    expect(new Set(seqs).size).toBe(seqs.length);

    // Cai was only on node 1: once node 2 stops hearing from it, Cai is offline for Ben; Ava,
    // back on node 2, stays online.
    await b.waitFor((m) => m.type === 'user_status_changed' && m.userId === cai.id && m.status === 'offline', 15_000);
    expect(b.messages.some((m) => m.type === 'friend_offline' && m.userId === ava.id)).toBe(false);
    const friends = await ok(direct[1](ben.token, 'GET', '/friends'));
    expect(JSON.stringify(friends)).toContain('"status":"online"');

    await Promise.all([b.close(), again.g.close()]);
    chA.ws.close();
    chB.ws.close();
  });
});

// One node and a stand-in for another that speaks NATS directly, to show what a real second
// node can only show by chance: messages numbered out of turn, and a node that falls silent.
describe('a node and a stand-in node on NATS', () => {
  let nats: Awaited<ReturnType<typeof startNats>>;
  let node: Backend;
  let dir: string;
  let bus: net.Socket;
  const call = restCaller(() => node.url);

  beforeAll(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-standin-'));
    nats = await startNats(dir);
    node = await startBackend({
      openAccess: true,
      args: ['--nats', nats.url],
      env: { JUV_CLUSTER_BEAT_MS: '100', JUV_CLUSTER_NODE_TIMEOUT_MS: '1000', JUV_CLUSTER_GAP_MS: '300' }
    });
    const { port } = new URL(nats.url.replace('nats:', 'http:'));
    bus = net.connect(Number(port), '127.0.0.1');
    await new Promise((resolve) => bus.once('data', resolve)); // INFO
    bus.write('CONNECT {"verbose":false}\r\n');
  });
  afterAll(async () => {
    bus?.destroy();
    await node?.stop();
    await nats?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  const pub = (subject: string, data: string) => bus.write(`PUB ${subject} ${Buffer.byteLength(data)}\r\n${data}\r\n`);
  const lastSeq = () => Number(execFileSync('sqlite3', [node.dbPath, 'SELECT MAX(seq) FROM event_log'], { encoding: 'utf8' }).trim());
  const user = async (name: string) => {
    const id = crypto.randomUUID();
    const token = node.tokenFor(id);
    const username = `${name.toLowerCase()}_${id.slice(0, 6)}`;
    expect((await call(token, 'POST', '/users/me/setup', { username, displayName: name })).status).toBe(201);
    return { id, token, username };
  };

  it('hands out numbered messages in number order, and gives up on a missing number after a while', async () => {
    const u = await user('Uma');
    const g = await GatewayClient.open(node.wsUrl, u.token);
    await g.waitFor((m) => m.type === 'ready');
    await g.settle();
    const n = lastSeq();
    const msg = (seq: number) => `{"u":["${u.id}"],"s":${seq}}\n{"seq":${seq},"type":"note","n":${seq}}`;
    pub('juv.gateway', msg(n + 2));
    pub('juv.gateway', msg(n + 1));
    pub('juv.gateway', msg(n + 4)); // n + 3 never comes
    await g.waitFor((m) => m.type === 'note' && m.n === n + 4, 10_000);
    expect(g.messages.filter((m) => m.type === 'note').map((m) => m.n)).toEqual([n + 1, n + 2, n + 4]);
    await g.close();
  });

  it('counts a user of another node as online until that node falls silent, then announces them offline', async () => {
    const [u, far] = [await user('Ugo'), await user('Fay')];
    const req = await call(u.token, 'POST', '/friends/request', { username: far.username });
    expect((await call(far.token, 'POST', '/friends/accept', { requestId: req.body.id })).status).toBeLessThan(300);
    const g = await GatewayClient.open(node.wsUrl, u.token);
    await g.waitFor((m) => m.type === 'ready');
    const statusOfFay = async () =>
      JSON.stringify((await call(u.token, 'GET', '/friends')).body).includes('"status":"online"') ? 'online' : 'offline';
    expect(await statusOfFay()).toBe('offline');
    // The stand-in holds Fay and beats for a while.
    const beat = () => pub('juv.presence', JSON.stringify({ n: 'standin', op: 'beat', count: 1, sum: 0 }));
    pub('juv.presence', JSON.stringify({ n: 'standin', op: 'up', u: far.id }));
    const beating = setInterval(beat, 100);
    try {
      const end = Date.now() + 5000;
      while ((await statusOfFay()) !== 'online') {
        if (Date.now() > end) throw new Error('Fay never counted as online');
        await new Promise((r) => setTimeout(r, 50));
      }
    } finally {
      clearInterval(beating);
    }
    await g.waitFor((m) => m.type === 'friend_offline' && m.userId === far.id, 10_000);
    expect(await statusOfFay()).toBe('offline');
    await g.close();
  });
});
