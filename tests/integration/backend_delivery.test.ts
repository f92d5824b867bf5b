// What the backend does so that chat can be trusted: message history pages in one total order
// without losing or repeating a message; a gateway connection resumes where it left off; sockets
// end with the session behind them; presence tells the status a user chose.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { dropDatabase, newDatabase, sql, startBackend, type Backend } from '../support/backend';
import { signInSession } from '../support/api';
import { GatewayClient, makeUser as makeUserOn, restCaller, settleAll, type RestCaller } from '../support/gateway';

let be: Backend;
beforeAll(async () => {
  // Seeded: the sign-in service's account picker is only offered on a seeded backend.
  be = await startBackend({ seed: true });
});
afterAll(async () => {
  await be?.stop();
});

const api = restCaller(() => be.url);
const makeUser = (name: string) => makeUserOn(be, api, name);
const enc = encodeURIComponent;

// A raw channel socket joined to one topic; `closed` resolves with the close code.
async function joinChannel(on: Backend, token: string, topic: string): Promise<{ closed: Promise<number> }> {
  const ws = new WebSocket(`${on.wsUrl}/realtime/v1/websocket?apikey=${enc(on.anonKey)}&vsn=1.0.0`);
  const closed = new Promise<number>((resolve) => ws.once('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const joinedReply = new Promise<unknown>((resolve) =>
    ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.event === 'phx_reply' && m.ref === '1') resolve(m.payload);
    })
  );
  ws.send(JSON.stringify({ topic: `realtime:${topic}`, event: 'phx_join', payload: { access_token: token, config: { private: true } }, ref: '1', join_ref: '1' }));
  expect(await joinedReply).toMatchObject({ status: 'ok' });
  return { closed };
}

// Writes rows straight into the database: 150 messages, six in each millisecond, in the order
// of their ids (as the backend makes them), so that ties in time are certain.
function insertBurst(table: 'room_messages' | 'direct_messages', parent: string, userId: string, n = 150): string[] {
  const base = Date.now() - 60_000;
  const ids: string[] = [];
  const rows: string[] = [];
  for (let i = 0; i < n; i++) {
    const id = `00000000-0000-7000-8000-${String(i).padStart(12, '0')}`;
    const at = new Date(base + Math.floor(i / 6)).toISOString();
    ids.push(id);
    rows.push(`('${id}', '${parent}', '${userId}', 'm${i}', '${at}')`);
  }
  const parentColumn = table === 'room_messages' ? 'room_id' : 'conversation_id';
  sql(be.dbPath, `INSERT INTO ${table} (id, ${parentColumn}, user_id, content, created_at) VALUES ${rows.join(',')}`);
  return ids;
}

// Pages back from the newest message with the cursor until the history begins.
async function pageBack(token: string, path: string, limit: number): Promise<{ ids: string[]; pages: number }> {
  let cursor = '';
  let ids: string[] = [];
  let pages = 0;
  for (;;) {
    const r = await api(token, 'GET', `${path}?limit=${limit}&cursor=${enc(cursor)}`);
    expect(r.status).toBe(200);
    pages += 1;
    ids = [...r.body.messages.map((m: { id: string }) => m.id), ...ids];
    if (r.body.olderCursor === null) return { ids, pages };
    cursor = r.body.olderCursor;
    if (pages > 100) throw new Error('paging does not end');
  }
}

describe('message history', () => {
  it('pages room and conversation history in the order written, each message once, and says where it begins', async () => {
    const [a, b] = [await makeUser('Ada'), await makeUser('Bo')];
    const s = (await api(a.token, 'POST', '/servers', { name: 'History' })).body;
    const rid = (await api(a.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
    const roomPath = `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`;
    const conv = (await api(a.token, 'POST', '/dms', { userId: b.id })).body;
    const dmPath = `/dms/${enc(conv.id)}/messages`;
    const cases: Array<[string, string, string[]]> = [
      ['room', roomPath, insertBurst('room_messages', rid, a.id)],
      ['conversation', dmPath, insertBurst('direct_messages', conv.id, b.id)]
    ];
    for (const [name, path, written] of cases) {
      // One page holding everything, then pages of 10 and of 7 (a last page that is not full).
      const all = await api(a.token, 'GET', `${path}?limit=200&cursor=`);
      expect(all.body.messages.map((m: { id: string }) => m.id), name).toEqual(written);
      expect(all.body.olderCursor, name).toBeNull();
      for (const limit of [10, 7]) {
        const { ids, pages } = await pageBack(a.token, path, limit);
        expect(ids, `${name} by ${limit}`).toEqual(written);
        expect(pages, `${name} by ${limit}`).toBe(Math.ceil(written.length / limit));
      }
      // The older forms still answer a bare list, oldest first and in the same order.
      expect((await api(a.token, 'GET', `${path}?limit=5`)).body.map((m: { id: string }) => m.id), name).toEqual(written.slice(-5));
      expect((await api(a.token, 'GET', `${path}?cursor=bm90IGEgY3Vyc29y`)).status, name).toBe(400);
    }
  });
});

// ---- live events: resuming, sessions, presence -------------------------------------------

// A user signed in through the sign-in service (so the token belongs to a session), set up
// with access.
async function signedInUser(on: Backend, name: string): Promise<{ id: string; token: string; refresh: string; username: string }> {
  const session = await signInSession(on.url, on.anonKey, { name });
  const token = session.access_token;
  const call = restCaller(() => on.url);
  const username = `${name.toLowerCase()}_${crypto.randomUUID().slice(0, 8)}`;
  const me = await call(token, 'POST', '/users/me/setup', { username, displayName: name });
  expect(me.status).toBe(201);
  expect(on.admin('grant-access', username).status).toBe(0);
  return { id: me.body.id, token, refresh: session.refresh_token, username };
}

async function befriend(call: RestCaller, a: { token: string }, b: { token: string; username: string }) {
  const req = await call(a.token, 'POST', '/friends/request', { username: b.username });
  await call(b.token, 'POST', '/friends/accept', { requestId: req.body.id });
}

describe('resuming the gateway', () => {
  it('replays what a user missed across a restart, each message once and in order, or says it cannot', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-resume-'));
    const dbPath = newDatabase(dir);
    const secret = 'resume-test-secret';
    let node = await startBackend({ dbPath, secret });
    try {
      const call = restCaller(() => node.url);
      const [reader, writer, outsider] = [
        await makeUserOn(node, call, 'Reader'),
        await makeUserOn(node, call, 'Writer'),
        await makeUserOn(node, call, 'Outsider')
      ];
      const s = (await call(writer.token, 'POST', '/servers', { name: 'Resume' })).body;
      const code = (await call(writer.token, 'POST', `/servers/${enc(s.id)}/invites`, {})).body.code;
      await call(reader.token, 'POST', `/servers/join/${enc(code)}`);
      const rid = (await call(writer.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
      const conv = (await call(writer.token, 'POST', '/dms', { userId: reader.id })).body;

      const first = await GatewayClient.open(node.wsUrl, reader.token);
      const ready = await first.waitFor((m) => m.type === 'ready');
      expect(ready.resumed).toBeUndefined();
      await call(writer.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`, { content: 'seen live' });
      const live = await first.waitFor((m) => m.type === 'server_event');
      expect(live.seq).toBeGreaterThan(ready.seq);
      const resumeAt = live.seq;
      await first.close();

      // Down and up again; meanwhile 50 room messages and a direct message, and some events
      // that are not the reader's.
      await node.stop();
      node = await startBackend({ dbPath, secret });
      const posted: string[] = [];
      for (let i = 0; i < 50; i++)
        posted.push((await call(writer.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`, { content: `m${i}` })).body.id);
      const dm = (await call(writer.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'psst' })).body;
      const other = (await call(outsider.token, 'POST', '/servers', { name: 'Elsewhere' })).body;
      await call(outsider.token, 'PATCH', `/servers/${enc(other.id)}`, { name: 'Elsewhere 2' });

      const back = await GatewayClient.open(node.wsUrl, reader.token, `&resume=${resumeAt}`);
      const done = await back.waitFor((m) => m.type === 'ready');
      expect(done.resumed).toBe(true);
      const replayed = back.messages.slice(0, back.messages.indexOf(done));
      expect(replayed.map((m) => (m.type === 'dm_message' ? m.message.id : m.payload.id))).toEqual([...posted, dm.id]);
      const seqs = replayed.map((m) => m.seq);
      expect(seqs).toEqual([...seqs].sort((a, b) => a - b));
      expect(seqs[0]).toBeGreaterThan(resumeAt);
      expect(done.seq).toBeGreaterThanOrEqual(seqs[seqs.length - 1]);
      // Live again, numbered after the replay.
      await call(writer.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`, { content: 'live again' });
      expect((await back.waitFor((m) => m.type === 'server_event' && m.payload.content === 'live again')).seq).toBeGreaterThan(done.seq);
      await back.close();

      // Points it cannot resume from: unknown (ahead of the log), malformed, and pruned away.
      for (const point of [String(done.seq + 1000), 'x1']) {
        const g = await GatewayClient.open(node.wsUrl, reader.token, `&resume=${point}`);
        expect((await g.waitFor((m) => m.type === 'ready')).resumed, point).toBe(false);
        expect(g.messages.filter((m) => m.seq !== undefined && m.type !== 'ready'), point).toEqual([]);
        await g.close();
      }
      await node.stop();
      node = await startBackend({ dbPath, secret, env: { JUV_EVENT_LOG_MAX_ROWS: '5' } });
      const pruned = await GatewayClient.open(node.wsUrl, reader.token, `&resume=${resumeAt}`);
      expect((await pruned.waitFor((m) => m.type === 'ready')).resumed).toBe(false);
      await pruned.close();
    } finally {
      await node.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      dropDatabase(dbPath);
    }
  });
});

describe('sockets that outlive their session', () => {
  it('closes the gateway and channel sockets of a signed-out session at once; nothing reaches them after', async () => {
    const [sam, tia] = [await signedInUser(be, 'Sam'), await signedInUser(be, 'Tia')];
    const conv = (await api(tia.token, 'POST', '/dms', { userId: sam.id })).body;
    const s = (await api(sam.token, 'POST', '/servers', { name: 'Signed' })).body;
    const gateways = [await GatewayClient.open(be.wsUrl, sam.token), await GatewayClient.open(be.wsUrl, sam.token)];
    const channel = await joinChannel(be, sam.token, `server:${s.id}`);
    await settleAll(...gateways);

    const before = Date.now();
    const out = await fetch(`${be.url}/auth/v1/logout?scope=global`, {
      method: 'POST',
      headers: { apikey: be.anonKey, Authorization: `Bearer ${sam.token}` }
    });
    expect(out.status).toBe(204);
    const seen = gateways.map((g) => g.messages.length);
    await api(tia.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'after sign-out' });
    for (const g of gateways) expect(await g.waitClosed(3000)).toBe(4001);
    expect(Date.now() - before).toBeLessThan(1000);
    expect(gateways.map((g) => g.messages.length)).toEqual(seen);
    expect(await channel.closed).toBeGreaterThan(0);
    // The old token opens nothing any more.
    await expect(GatewayClient.open(be.wsUrl, sam.token)).rejects.toThrow(/401/);
  });

  it('closes a socket whose token expires unless a renewed token arrives on it', { timeout: 30_000 }, async () => {
    const node = await startBackend({ seed: true, env: { JUV_AUTH_ACCESS_TOKEN_SECONDS: '2' } });
    try {
      const [kept, dropped] = [await signedInUser(node, 'Kept'), await signedInUser(node, 'Dropped')];
      const gk = await GatewayClient.open(node.wsUrl, kept.token);
      const gd = await GatewayClient.open(node.wsUrl, dropped.token);
      // The refreshed session's token renews the socket; a token of someone else does not.
      const renewed = await fetch(`${node.url}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { apikey: node.anonKey, 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: kept.refresh })
      }).then((r) => r.json());
      gk.ws.send(JSON.stringify({ type: 'auth', token: renewed.access_token }));
      expect((await gk.waitFor((m) => m.type === 'auth_ok')).expiresAt).toBe(renewed.expires_at);
      // A token with a longer life keeps it open past the end of the first ones.
      gk.ws.send(JSON.stringify({ type: 'auth', token: node.tokenFor(kept.id) }));
      await gk.waitFor((m) => m.type === 'auth_ok' && m.expiresAt > renewed.expires_at);
      gd.ws.send(JSON.stringify({ type: 'auth', token: kept.token }));
      await gd.waitFor((m) => m.type === 'error' && /another user/.test(m.message));
      expect(await gd.waitClosed(10_000)).toBe(4002);
      await new Promise((r) => setTimeout(r, 1500));
      expect(gk.closed).toBeNull();
      await gk.settle();
      await gk.close();
    } finally {
      await node.stop();
    }
  });

  it('closes the sockets of a suspended account and refuses new ones', async () => {
    const node = await startBackend({ env: { JUV_GATEWAY_ACCESS_CHECK_MS: '100' } });
    try {
      const call = restCaller(() => node.url);
      const u = await makeUserOn(node, call, 'Sus');
      const g = await GatewayClient.open(node.wsUrl, u.token);
      expect(node.admin('suspend', '--reason', 'spam', u.username).status).toBe(0);
      expect(await g.waitClosed(10_000)).toBe(4001);
      await expect(GatewayClient.open(node.wsUrl, u.token)).rejects.toThrow(/403/);
    } finally {
      await node.stop();
    }
  });
});

describe('presence', () => {
  it('announces the status a friend chose when they connect', async () => {
    const [a, b] = [await makeUser('Ida'), await makeUser('Jo')];
    await befriend(api, a, b);
    await api(a.token, 'PATCH', '/users/me', { status: 'idle' });
    const gb = await GatewayClient.open(be.wsUrl, b.token);
    await gb.settle();
    const ga = await GatewayClient.open(be.wsUrl, a.token);
    expect(await gb.waitFor((m) => m.type === 'friend_online')).toMatchObject({ userId: a.id, status: 'idle' });
    await Promise.all([ga.close(), gb.close()]);
  });
});

describe('read state', () => {
  it('keeps unread counts on the server: they survive a restart and clear on every client of the user', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-read-'));
    const dbPath = newDatabase(dir);
    const secret = 'read-test-secret';
    let node = await startBackend({ dbPath, secret });
    try {
      const call = restCaller(() => node.url);
      const [reader, writer] = [await makeUserOn(node, call, 'Reader'), await makeUserOn(node, call, 'Writer')];
      const conv = (await call(writer.token, 'POST', '/dms', { userId: reader.id })).body;
      const unread = async () => (await call(reader.token, 'GET', '/dms')).body.find((c: { id: string }) => c.id === conv.id).unreadCount;
      for (const content of ['one', 'two', 'three']) await call(writer.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content });
      await call(reader.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'my own does not count' });
      expect(await unread()).toBe(3);

      // Two clients of the reader: marking read on one reaches both.
      const [one, two] = [await GatewayClient.open(node.wsUrl, reader.token), await GatewayClient.open(node.wsUrl, reader.token)];
      await settleAll(one, two);
      expect((await call(reader.token, 'POST', `/dms/${enc(conv.id)}/read`)).status).toBe(204);
      for (const g of [one, two]) await g.waitFor((m) => m.type === 'read_state_updated' && m.conversationId === conv.id);
      expect(await unread()).toBe(0);
      expect((await call(writer.token, 'POST', `/dms/${enc(conv.id)}/read`)).status).toBe(204);
      await call(writer.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'four' });
      await Promise.all([one.close(), two.close()]);

      // Rooms: a marker per room and per server, cleared by reading the room.
      const s = (await call(writer.token, 'POST', '/servers', { name: 'Read' })).body;
      const code = (await call(writer.token, 'POST', `/servers/${enc(s.id)}/invites`, {})).body.code;
      await call(reader.token, 'POST', `/servers/join/${enc(code)}`);
      const rid = (await call(writer.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
      const markers = async () => [
        (await call(reader.token, 'GET', '/servers/me')).body.find((x: { id: string }) => x.id === s.id).hasUnread,
        (await call(reader.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].unread
      ];
      expect(await markers()).toEqual([false, false]);
      await call(writer.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`, { content: 'hello room' });
      expect(await markers()).toEqual([true, true]);
      expect((await call(reader.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/read`)).status).toBe(204);
      expect(await markers()).toEqual([false, false]);
      await call(writer.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`, { content: 'again' });

      await node.stop();
      node = await startBackend({ dbPath, secret });
      expect(await unread()).toBe(1);
      expect(await markers()).toEqual([true, true]);
      // Someone else's conversation or room cannot be marked.
      const outsider = await makeUserOn(node, call, 'Outsider');
      expect((await call(outsider.token, 'POST', `/dms/${enc(conv.id)}/read`)).status).toBe(404);
      expect((await call(outsider.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(rid)}/read`)).status).toBe(404);
    } finally {
      await node.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      dropDatabase(dbPath);
    }
  });
});

describe('invites, kicks and bans', () => {
  it('expires invites and limits their uses; a kick takes the kicked member\'s invites; a ban keeps a user out', async () => {
    const [owner, admin, member, other] = [await makeUser('Owner'), await makeUser('Admin'), await makeUser('Member'), await makeUser('Other')];
    const s = (await api(owner.token, 'POST', '/servers', { name: 'Guarded' })).body;
    const sp = `/servers/${enc(s.id)}`;
    const invite = async (who: { token: string }, body: object = {}) => (await api(who.token, 'POST', `${sp}/invites`, body)).body;
    const join = async (who: { token: string }, code: string) => api(who.token, 'POST', `/servers/join/${enc(code)}`);

    const before = Date.now();
    const limited = await invite(owner, { expiresInMinutes: 30, maxUses: 2 });
    const expires = Date.parse(limited.expiresAt) - before;
    expect(expires).toBeGreaterThan(29 * 60_000);
    expect(expires).toBeLessThan(31 * 60_000);
    expect((await invite(owner, { expiresInMinutes: 0 })).code).toBeUndefined();
    expect((await invite(owner)).expiresAt).toBeNull();
    for (const who of [admin, member]) expect((await join(who, limited.code)).status).toBe(200);
    expect((await join(other, limited.code)).status).toBe(404);
    await api(owner.token, 'PATCH', `${sp}/members/${enc(admin.id)}`, { role: 'admin' });

    // The kicked member's own invite goes with them.
    const own = await invite(member);
    expect((await api(owner.token, 'DELETE', `${sp}/members/${enc(member.id)}`)).status).toBe(204);
    expect((await join(other, own.code)).status).toBe(404);

    // A ban: the user leaves (told over the gateway) and cannot come back by invite until it is lifted.
    const open = await invite(owner);
    expect((await join(member, open.code)).status).toBe(200);
    const g = await GatewayClient.open(be.wsUrl, member.token);
    await g.settle();
    const refusals: [{ token: string }, string, number, string][] = [
      [admin, `${sp}/bans/${enc(owner.id)}`, 403, "The owner can't be removed"],
      [member, `${sp}/bans/${enc(other.id)}`, 403, 'Only the owner or an admin can ban users'],
      [owner, `${sp}/bans/${enc('no such user')}`, 404, 'User not found']
    ];
    for (const [who, p, status, message] of refusals) expect(await api(who.token, 'PUT', p)).toMatchObject({ status, body: { message } });
    expect((await api(admin.token, 'PUT', `${sp}/bans/${enc(member.id)}`)).status).toBe(204);
    await g.waitFor((m) => m.type === 'server_member_left' && m.userId === member.id);
    await g.close();
    expect(await join(member, open.code)).toMatchObject({ status: 403, body: { message: 'You are banned from this server' } });
    expect((await api(owner.token, 'GET', `${sp}/bans`)).body.map((b: { userId: string }) => b.userId)).toEqual([member.id]);
    expect((await api(owner.token, 'DELETE', `${sp}/bans/${enc(member.id)}`)).status).toBe(204);
    expect((await join(member, open.code)).status).toBe(200);
  });
});
