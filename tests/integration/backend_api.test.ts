// The local backend driven over HTTP and WebSocket: every endpoint's main path, the statuses the
// client acts on, access rules, validation, gateway delivery to the right users only, expiry
// and hostile input.
import http from 'node:http';
import net from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { signJwt, sql, startBackend, type Backend } from '../support/backend';
import { GatewayClient, makeUser as makeUserOn, restCaller, settleAll } from '../support/gateway';
import { signInSession } from '../support/api';

let be: Backend;

beforeAll(async () => {
  be = await startBackend();
});
afterAll(async () => {
  await be?.stop();
});

const api = restCaller(() => be.url);
const makeUser = (displayName = 'Player', access = true) => makeUserOn(be, api, displayName, access);

const enc = encodeURIComponent;

const Gateway = { open: (token: string) => GatewayClient.open(be.wsUrl, token) };

describe('service basics', () => {
  it('answers health, preflights for the app origin only, and the beacon', async () => {
    expect((await api(null, 'GET', '/health')).status).toBe(200);

    const pre = await fetch(`${be.url}/servers/me`, {
      method: 'OPTIONS',
      headers: { Origin: 'app://localhost', 'Access-Control-Request-Method': 'POST' }
    });
    expect(pre.status).toBe(204);
    expect(pre.headers.get('access-control-allow-origin')).toBe('app://localhost');
    expect(pre.headers.get('access-control-allow-headers')).toContain('x-supabase-api-version');

    const local = await fetch(`${be.url}/health`, { headers: { Origin: 'http://127.0.0.1:5173' } });
    expect(local.headers.get('access-control-allow-origin')).toBe('http://127.0.0.1:5173');
    const foreign = await fetch(`${be.url}/health`, { headers: { Origin: 'https://evil.example' } });
    expect(foreign.headers.get('access-control-allow-origin')).toBeNull();

    const beacon = await fetch(`${be.url}/beacon/disconnect`, { method: 'POST' });
    expect(beacon.status).toBe(204);
    // No releases are published here: the client's default update check finds none.
    expect((await fetch(`${be.url}/updates/latest.json`)).status).toBe(204);
  });

  it('rejects missing, expired, forged, unending and malformed tokens with 401 and a message', async () => {
    const id = crypto.randomUUID();
    const now = Math.floor(Date.now() / 1000);
    const claims = { sub: id, aud: 'authenticated', role: 'authenticated' };
    const cases: Array<[string, string | null]> = [
      ['missing', null],
      ['expired', be.tokenFor(id, undefined, { expiresIn: -10 })],
      ['forged', signJwt({ sub: id, aud: 'authenticated', exp: now + 60 }, 'not-the-secret')],
      ['wrong audience', signJwt({ sub: id, aud: 'other', exp: now + 60 }, be.secret)],
      // Signed with the secret, but could never be revoked or would never expire.
      ['no session', signJwt({ ...claims, exp: now + 60 }, be.secret)],
      ['no expiry', signJwt({ ...claims, session_id: be.sessionFor(id) }, be.secret)],
      ['unknown session', signJwt({ ...claims, exp: now + 60, session_id: crypto.randomUUID() }, be.secret)],
      ['anon key', be.anonKey],
      ['malformed', 'abc.def'],
      ['garbage', '%%%']
    ];
    for (const [name, token] of cases) {
      const r = await api(token, 'GET', '/users/me');
      expect(r.status, name).toBe(401);
      expect(typeof r.body.message, name).toBe('string');
    }
    // The gateway refuses the upgrade the same way.
    const ws = new WebSocket(`${be.wsUrl}/ws?token=${enc(cases[2][1]!)}`);
    const status = await new Promise<number>((resolve) => {
      ws.on('unexpected-response', (_req, res) => resolve(res.statusCode ?? 0));
      ws.on('open', () => resolve(101));
    });
    expect(status).toBe(401);
  });
});

describe('users', () => {
  it('walks a profile through 404, set-up, 409s, changes and an avatar served back over http', async () => {
    const id = crypto.randomUUID();
    const token = be.tokenFor(id, undefined, { metadata: { avatar_url: 'https://cdn.example/a.png' } });
    expect((await api(token, 'GET', '/users/me')).status).toBe(404);

    for (const bad of [{ username: 'abc' }, { username: 'Has Space!' }, { username: 42 }, { username: 'x'.repeat(33) }]) {
      expect((await api(token, 'POST', '/users/me/setup', bad)).status).toBe(400);
    }
    const name = `alice_${id.slice(0, 8)}`;
    const made = await api(token, 'POST', '/users/me/setup', { username: name.toUpperCase(), displayName: '  Alice  ' });
    expect(made.status).toBe(201);
    expect(made.body).toMatchObject({ id, username: name, displayName: 'Alice', avatarUrl: 'https://cdn.example/a.png' });
    expect(made.body.flags).toEqual({ hasAccess: false, suspended: false, suspendedReason: null });

    expect((await api(token, 'POST', '/users/me/setup', { username: 'another_name', displayName: 'x' })).status).toBe(409);
    const other = be.tokenFor(crypto.randomUUID());
    expect((await api(other, 'POST', '/users/me/setup', { username: name, displayName: 'x' })).status).toBe(409);

    expect((await api(token, 'PATCH', '/users/me', { displayName: 'A'.repeat(65) })).status).toBe(400);
    expect((await api(token, 'PATCH', '/users/me', { avatarUrl: 'javascript:alert(1)' })).status).toBe(400);
    const patched = await api(token, 'PATCH', '/users/me', { displayName: null });
    expect(patched.body.displayName).toBeNull();

    // A 1x1 PNG.
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
      'base64'
    );
    const up = await api(token, 'POST', '/users/me/avatar', { image: png.toString('base64'), contentType: 'image/png' });
    expect(up.status).toBe(200);
    expect(up.body.avatarUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/media\//);
    const img = await fetch(up.body.avatarUrl);
    expect(img.headers.get('content-type')).toBe('image/png');
    expect(Buffer.from(await img.arrayBuffer()).equals(png)).toBe(true);
    expect((await api(token, 'GET', '/users/me')).body.avatarUrl).toBe(up.body.avatarUrl);

    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
    const notImage = await api(token, 'POST', '/users/me/avatar', { image: svg.toString('base64'), contentType: 'image/svg+xml' });
    expect(notImage.status).toBe(400);
    expect((await api(token, 'POST', '/users/me/avatar', { image: png.toString('base64'), contentType: 'text/html' })).status).toBe(400);
    const big = Buffer.concat([png, Buffer.alloc(2 * 1024 * 1024)]);
    expect((await api(token, 'POST', '/users/me/avatar', { image: big.toString('base64'), contentType: 'image/png' })).status).toBe(413);
  });

  it('keeps a new profile on the waitlist until it joins by invite; suspension blocks it', async () => {
    const owner = await makeUser('Owner');
    const server = (await api(owner.token, 'POST', '/servers', { name: 'Gate' })).body;
    const invite = (await api(owner.token, 'POST', `/servers/${enc(server.id)}/invites`, {})).body;
    expect(invite.code).toMatch(/^[A-Za-z0-9]{12}$/);

    const newbie = await makeUser('Newbie', false);
    expect((await api(newbie.token, 'GET', '/servers/me')).status).toBe(403);
    expect((await api(newbie.token, 'POST', `/servers/join/${enc('nope')}`)).status).toBe(404);
    const joined = await api(newbie.token, 'POST', `/servers/join/${enc(invite.code)}`);
    expect(joined.status).toBe(200);
    expect(joined.body).toMatchObject({ id: server.id, name: 'Gate', myRole: 'member' });
    expect((await api(newbie.token, 'GET', '/users/me')).body.flags.hasAccess).toBe(true);
    const again = await api(newbie.token, 'POST', `/servers/join/${enc(invite.code)}`);
    expect(again.status).toBe(409);
    expect(again.body.message).toContain('already a member');

    expect(be.admin('suspend', '--reason', 'Spamming', newbie.username).status).toBe(0);
    const me = (await api(newbie.token, 'GET', '/users/me')).body;
    expect(me.flags).toMatchObject({ suspended: true, suspendedReason: 'Spamming' });
    expect((await api(newbie.token, 'GET', '/servers/me')).status).toBe(403);
    expect(be.admin('unsuspend', newbie.username).status).toBe(0);
    expect((await api(newbie.token, 'GET', '/servers/me')).status).toBe(200);
    expect(be.admin('grant-access', 'nobody_here').status).not.toBe(0);
  });
});

describe('friends and direct messages', () => {
  it('runs requests, accept, decline, cancel, remove and block, telling only the users concerned', async () => {
    const [a, b, c] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Cid')];
    const [ga, gb, gc] = [await Gateway.open(a.token), await Gateway.open(b.token), await Gateway.open(c.token)];
    await settleAll(ga, gb, gc);
    [ga, gb, gc].forEach((g) => g.clear());

    expect((await api(a.token, 'POST', '/friends/request', { username: 'no_such_user' })).status).toBe(404);
    expect((await api(a.token, 'POST', '/friends/request', { username: a.username })).status).toBe(400);
    const req = await api(a.token, 'POST', '/friends/request', { username: ` ${b.username.toUpperCase()} ` });
    expect(req.status).toBe(201);
    expect((await api(a.token, 'POST', '/friends/request', { username: b.username })).status).toBe(409);
    await settleAll(ga, gb, gc);
    expect(gb.types()).toEqual(['friend_request_received']);
    expect(ga.types()).toEqual([]);
    expect(gc.types()).toEqual([]);

    const lists = (await api(b.token, 'GET', '/friends/requests')).body;
    expect(lists.incoming).toHaveLength(1);
    expect(lists.incoming[0].from).toMatchObject({ id: a.id, username: a.username, displayName: 'Ann' });
    expect((await api(a.token, 'GET', '/friends/requests')).body.outgoing[0].to.username).toBe(b.username);

    // Only the recipient may accept.
    expect((await api(c.token, 'POST', '/friends/accept', { requestId: req.body.id })).status).toBe(404);
    expect((await api(b.token, 'POST', '/friends/accept', { requestId: req.body.id })).status).toBe(200);
    await settleAll(ga, gb, gc);
    expect(ga.types()).toContain('friend_request_accepted');
    expect(gc.types()).toEqual([]);

    const friends = (await api(a.token, 'GET', '/friends')).body;
    expect(friends).toHaveLength(1);
    expect(friends[0]).toMatchObject({ id: b.id, user: { id: b.id, username: b.username, status: 'online' } });

    // Decline and cancel.
    const r2 = (await api(c.token, 'POST', '/friends/request', { username: a.username })).body;
    expect((await api(a.token, 'POST', '/friends/decline', { requestId: r2.id })).status).toBe(204);
    const r3 = (await api(c.token, 'POST', '/friends/request', { username: a.username })).body;
    await settleAll(ga, gc);
    ga.clear();
    gc.clear();
    expect((await api(c.token, 'DELETE', `/friends/${enc(r3.id)}`)).status).toBe(204);
    await settleAll(ga, gc);
    expect(ga.types()).toEqual(['friend_request_withdrawn']);
    expect((await api(a.token, 'GET', '/friends/requests')).body.incoming).toEqual([]);

    // Remove by friendship id tells the other side.
    gb.clear();
    expect((await api(a.token, 'DELETE', `/friends/${enc(friends[0].friendshipId)}`)).status).toBe(204);
    await settleAll(gb, gc);
    expect(gb.types()).toEqual(['friend_removed']);
    expect(gc.types()).toEqual([]);
    expect((await api(b.token, 'GET', '/friends')).body).toEqual([]);

    // A blocked user can neither send requests nor messages.
    const conv = (await api(c.token, 'POST', '/dms', { userId: a.id })).body;
    expect((await api(a.token, 'POST', '/friends/block', { userId: c.id })).status).toBe(204);
    expect((await api(c.token, 'POST', '/friends/request', { username: a.username })).status).toBe(403);
    expect((await api(c.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'hi' })).status).toBe(403);
    expect((await api(c.token, 'POST', '/dms', { userId: a.id })).status).toBe(403);
    expect((await api(a.token, 'DELETE', `/friends/blocks/${enc(c.id)}`)).status).toBe(204);
    expect((await api(c.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'hi again' })).status).toBe(201);

    await Promise.all([ga.close(), gb.close(), gc.close()]);
  });

  it('keeps conversations to their two participants and echoes to every window of both', async () => {
    const [a, b, c] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Cid')];
    const ga1 = await Gateway.open(a.token);
    const ga2 = await Gateway.open(a.token);
    const gb = await Gateway.open(b.token);
    const gc = await Gateway.open(c.token);

    const conv = await api(a.token, 'POST', '/dms', { userId: b.id });
    expect(conv.status).toBe(201);
    expect(conv.body).toMatchObject({ otherUser: { id: b.id, username: b.username }, lastMessage: null });
    expect((await api(b.token, 'POST', '/dms', { userId: a.id })).body.id).toBe(conv.body.id);
    expect((await api(a.token, 'POST', '/dms', { userId: 'no-such-user' })).status).toBe(404);
    const cid = enc(conv.body.id);

    await settleAll(ga1, ga2, gb, gc);
    [ga1, ga2, gb, gc].forEach((g) => g.clear());
    const sent = await api(a.token, 'POST', `/dms/${cid}/messages`, { content: '  <b>hello</b> :wave:  ' });
    expect(sent.status).toBe(201);
    expect(sent.body).toMatchObject({ conversationId: conv.body.id, userId: a.id, content: '<b>hello</b> :wave:', editedAt: null });
    await settleAll(ga1, ga2, gb, gc);
    for (const g of [ga1, ga2, gb]) expect(g.messages.find((m) => m.type === 'dm_message')?.message.id).toBe(sent.body.id);
    expect(gc.types()).toEqual([]);

    // A third user sees nothing of it.
    for (const [method, path, body] of [
      ['GET', `/dms/${cid}/messages`],
      ['POST', `/dms/${cid}/messages`, { content: 'x' }],
      ['PATCH', `/dms/${cid}/messages/${enc(sent.body.id)}`, { content: 'x' }],
      ['DELETE', `/dms/${cid}/messages/${enc(sent.body.id)}`]
    ] as const) {
      expect((await api(c.token, method, path, body)).status, `${method} ${path}`).toBe(404);
    }
    // Only the author edits or deletes.
    expect((await api(b.token, 'PATCH', `/dms/${cid}/messages/${enc(sent.body.id)}`, { content: 'x' })).status).toBe(403);
    expect((await api(b.token, 'DELETE', `/dms/${cid}/messages/${enc(sent.body.id)}`)).status).toBe(403);

    const edited = await api(a.token, 'PATCH', `/dms/${cid}/messages/${enc(sent.body.id)}`, { content: 'hello there' });
    expect(edited.body.editedAt).toEqual(expect.any(String));
    const list = (await api(b.token, 'GET', `/dms/${cid}/messages`)).body;
    expect(list.map((m: any) => m.content)).toEqual(['hello there']);
    const convs = (await api(b.token, 'GET', '/dms')).body;
    expect(convs[0]).toMatchObject({ id: conv.body.id, otherUser: { id: a.id }, lastMessage: { content: 'hello there' } });

    expect((await api(a.token, 'DELETE', `/dms/${cid}/messages/${enc(sent.body.id)}`)).status).toBe(204);
    await settleAll(gb);
    expect(gb.messages.find((m) => m.type === 'dm_message_deleted')).toMatchObject({ conversationId: conv.body.id, messageId: sent.body.id });

    // Typing goes to the other participant only, with the sender's display name.
    [ga1, ga2, gb, gc].forEach((g) => g.clear());
    ga1.ws.send(JSON.stringify({ type: 'typing_start', conversationId: conv.body.id }));
    ga1.ws.send(JSON.stringify({ type: 'typing_stop', conversationId: conv.body.id }));
    gc.ws.send(JSON.stringify({ type: 'typing_start', conversationId: conv.body.id }));
    await settleAll(ga1, gc);
    await settleAll(ga2, gb);
    expect(gb.messages.filter((m) => m.type === 'dm_typing')).toEqual([
      { type: 'dm_typing', conversationId: conv.body.id, userId: a.id, displayName: 'Ann', typing: true },
      { type: 'dm_typing', conversationId: conv.body.id, userId: a.id, displayName: 'Ann', typing: false }
    ]);
    expect(ga2.types()).toEqual([]);
    expect(gc.types()).toEqual(['error']);

    await Promise.all([ga1.close(), ga2.close(), gb.close(), gc.close()]);
  });
});

describe('servers, rooms and room messages', () => {
  it('creates, shows, changes and deletes servers, rooms, invites and memberships with live events', async () => {
    const [owner, admin, member, outsider] = [await makeUser('Own'), await makeUser('Adm'), await makeUser('Mem'), await makeUser('Out')];
    const created = await api(owner.token, 'POST', '/servers', { name: '  Night Owls ', iconEmoji: '🦉' });
    expect(created.status).toBe(201);
    expect(created.body).toMatchObject({ name: 'Night Owls', iconEmoji: '🦉', iconUrl: null, myRole: 'owner' });
    const sid = enc(created.body.id);

    const go = await Gateway.open(owner.token);
    const gOut = await Gateway.open(outsider.token);
    const code = (await api(owner.token, 'POST', `/servers/${sid}/invites`, {})).body.code;
    expect((await api(admin.token, 'POST', `/servers/join/${enc(code)}`)).status).toBe(200);
    expect((await api(member.token, 'POST', `/servers/join/${enc(code)}`)).status).toBe(200);
    await settleAll(go, gOut);
    expect(go.messages.filter((m) => m.type === 'server_member_joined').map((m) => m.member.userId)).toEqual([admin.id, member.id]);
    expect(gOut.types()).toEqual([]);

    // The member's gateway learns the statuses of the server's members on connect.
    const gm = await Gateway.open(member.token);
    const statuses = await gm.waitFor((m) => m.type === 'server_member_statuses');
    expect(statuses.serverId).toBe(created.body.id);
    expect(statuses.members).toEqual(expect.arrayContaining([{ userId: owner.id, status: 'online' }, { userId: admin.id, status: 'offline' }]));
    await go.waitFor((m) => m.type === 'user_status_changed' && m.userId === member.id && m.status === 'online');

    // Roles.
    expect((await api(member.token, 'PATCH', `/servers/${sid}/members/${enc(admin.id)}`, { role: 'admin' })).status).toBe(403);
    expect((await api(owner.token, 'PATCH', `/servers/${sid}/members/${enc(admin.id)}`, { role: 'admin' })).body.role).toBe('admin');

    const detail = (await api(member.token, 'GET', `/servers/${sid}`)).body;
    expect(detail).toMatchObject({ id: created.body.id, name: 'Night Owls', myRole: 'member', memberCount: 3 });
    expect(detail.rooms.map((r: any) => r.name)).toEqual(['general']);
    expect(detail.rooms[0]).toMatchObject({ serverId: created.body.id, participants: [] });
    expect(detail.members[0]).toMatchObject({ userId: owner.id, role: 'owner', status: 'online' });
    expect(detail.members.find((m: any) => m.userId === admin.id)).toMatchObject({ role: 'admin', status: 'offline' });
    expect((await api(member.token, 'GET', '/servers/me')).body.map((s: any) => s.id)).toContain(created.body.id);

    // Rooms: created and deleted by owner or admin, announced to members only.
    [go, gm, gOut].forEach((g) => g.clear());
    const room = await api(admin.token, 'POST', `/servers/${sid}/rooms`, { name: 'ranked', maxParticipants: 5 });
    expect(room.status).toBe(201);
    expect(room.body).toMatchObject({ name: 'ranked', maxParticipants: 5, createdBy: admin.id, participants: [] });
    await settleAll(go, gm, gOut);
    expect(gm.messages.find((m) => m.type === 'server_room_created')?.room.id).toBe(room.body.id);
    expect(gOut.types()).toEqual([]);
    expect((await api(owner.token, 'DELETE', `/servers/${sid}/rooms/${enc(room.body.id)}`)).status).toBe(204);
    await settleAll(gm);
    expect(gm.messages.find((m) => m.type === 'server_room_deleted')).toMatchObject({ serverId: created.body.id, roomId: room.body.id });

    // Rename and icon.
    expect((await api(admin.token, 'PATCH', `/servers/${sid}`, { name: 'Owls' })).body.name).toBe('Owls');
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const icon = await api(owner.token, 'POST', `/servers/${sid}/icon`, { image: png, contentType: 'image/png' });
    expect((await fetch(icon.body.iconUrl)).status).toBe(200);
    expect((await api(owner.token, 'PATCH', `/servers/${sid}`, { iconUrl: null })).body.iconUrl).toBeNull();
    expect((await fetch(icon.body.iconUrl)).status).toBe(404);

    // Invite a friend: only friends, and the invite reaches that friend alone.
    expect((await api(owner.token, 'POST', `/servers/${sid}/invite-friend`, { userId: outsider.id })).status).toBe(403);
    const fr = (await api(owner.token, 'POST', '/friends/request', { username: outsider.username })).body;
    await api(outsider.token, 'POST', '/friends/accept', { requestId: fr.id });
    [gm, gOut].forEach((g) => g.clear());
    expect((await api(owner.token, 'POST', `/servers/${sid}/invite-friend`, { userId: outsider.id })).status).toBe(200);
    await settleAll(gm, gOut);
    const inv = gOut.messages.find((m) => m.type === 'server_invite_received');
    expect(inv).toMatchObject({ serverName: 'Owls', fromUser: { username: owner.username } });
    expect(gm.types()).toEqual([]);
    expect((await api(outsider.token, 'POST', `/servers/join/${enc(inv.code)}`)).status).toBe(200);

    // Leave and kick.
    expect((await api(owner.token, 'DELETE', `/servers/${sid}/leave`)).status).toBe(409);
    go.clear();
    expect((await api(outsider.token, 'DELETE', `/servers/${sid}/leave`)).status).toBe(204);
    expect((await api(admin.token, 'DELETE', `/servers/${sid}/members/${enc(member.id)}`)).status).toBe(204);
    await settleAll(go, gm);
    expect(go.messages.filter((m) => m.type === 'server_member_left').map((m) => m.userId)).toEqual([outsider.id, member.id]);
    expect(gm.messages.filter((m) => m.type === 'server_member_left').map((m) => m.userId)).toContain(member.id);
    expect((await api(member.token, 'GET', `/servers/${sid}`)).status).toBe(404);

    // Delete by the owner only.
    expect((await api(admin.token, 'DELETE', `/servers/${sid}`)).status).toBe(403);
    expect((await api(owner.token, 'DELETE', `/servers/${sid}`)).status).toBe(204);
    expect((await api(admin.token, 'GET', `/servers/${sid}`)).status).toBe(404);
    expect((await api(admin.token, 'POST', `/servers/join/${enc(code)}`)).status).toBe(404);

    await Promise.all([go.close(), gOut.close(), gm.close()]);
  });

  it('enforces who may do what', async () => {
    const [owner, admin, member, outsider] = [await makeUser('O'), await makeUser('A'), await makeUser('M'), await makeUser('X')];
    const s = (await api(owner.token, 'POST', '/servers', { name: 'Rules' })).body;
    const sid = enc(s.id);
    const code = (await api(owner.token, 'POST', `/servers/${sid}/invites`, {})).body.code;
    for (const u of [admin, member]) await api(u.token, 'POST', `/servers/join/${enc(code)}`);
    await api(owner.token, 'PATCH', `/servers/${sid}/members/${enc(admin.id)}`, { role: 'admin' });
    const detail = (await api(owner.token, 'GET', `/servers/${sid}`)).body;
    const rid = enc(detail.rooms[0].id);
    const msgOf = async (u: User) => (await api(u.token, 'POST', `/servers/${sid}/rooms/${rid}/messages`, { content: 'm' })).body.id;
    const other = await msgOf(member);

    const cases: Array<[string, User, string, string, unknown, number]> = [
      ['non-member reads the server', outsider, 'GET', `/servers/${sid}`, undefined, 404],
      ['non-member reads messages', outsider, 'GET', `/servers/${sid}/rooms/${rid}/messages`, undefined, 404],
      ['non-member posts', outsider, 'POST', `/servers/${sid}/rooms/${rid}/messages`, { content: 'x' }, 404],
      ['non-member invites', outsider, 'POST', `/servers/${sid}/invites`, {}, 404],
      ['member creates a room', member, 'POST', `/servers/${sid}/rooms`, { name: 'x' }, 403],
      ['member deletes a room', member, 'DELETE', `/servers/${sid}/rooms/${rid}`, undefined, 403],
      ['member renames the server', member, 'PATCH', `/servers/${sid}`, { name: 'x' }, 403],
      ['member kicks', member, 'DELETE', `/servers/${sid}/members/${enc(admin.id)}`, undefined, 403],
      ['admin kicks the owner', admin, 'DELETE', `/servers/${sid}/members/${enc(owner.id)}`, undefined, 403],
      ['owner kicks the owner', owner, 'DELETE', `/servers/${sid}/members/${enc(owner.id)}`, undefined, 400],
      ['someone edits another\'s message', admin, 'PATCH', `/servers/${sid}/rooms/${rid}/messages/${enc(other)}`, { content: 'x' }, 403],
      ['admin deletes another\'s message', admin, 'DELETE', `/servers/${sid}/rooms/${rid}/messages/${enc(other)}`, undefined, 403],
      ['room of another server', member, 'GET', `/servers/${sid}/rooms/${enc(crypto.randomUUID())}/messages`, undefined, 404],
      ['owner deletes another\'s message', owner, 'DELETE', `/servers/${sid}/rooms/${rid}/messages/${enc(other)}`, undefined, 204],
      ['author deletes own message', admin, 'DELETE', `/servers/${sid}/rooms/${rid}/messages/${enc(await msgOf(admin))}`, undefined, 204],
      ['admin creates a room', admin, 'POST', `/servers/${sid}/rooms`, { name: 'ok' }, 201]
    ];
    for (const [name, user, method, path, body, status] of cases) {
      expect((await api(user.token, method, path, body)).status, name).toBe(status);
    }
    // Ids of another server's room do not leak across servers either.
    const s2 = (await api(outsider.token, 'POST', '/servers', { name: 'Other' })).body;
    const r2 = (await api(outsider.token, 'GET', `/servers/${enc(s2.id)}`)).body.rooms[0].id;
    expect((await api(member.token, 'GET', `/servers/${sid}/rooms/${enc(r2)}/messages`)).status).toBe(404);
  });

  it('sends, lists, edits and deletes room messages, delivered to members only', async () => {
    const [owner, member, outsider] = [await makeUser('Ora'), await makeUser('Meg'), await makeUser('Xan')];
    const s = (await api(owner.token, 'POST', '/servers', { name: 'Chat' })).body;
    const sid = enc(s.id);
    const code = (await api(owner.token, 'POST', `/servers/${sid}/invites`, {})).body.code;
    await api(member.token, 'POST', `/servers/join/${enc(code)}`);
    const rid = (await api(owner.token, 'GET', `/servers/${sid}`)).body.rooms[0].id;
    const path = `/servers/${sid}/rooms/${enc(rid)}/messages`;
    const [go, gm, gx] = [await Gateway.open(owner.token), await Gateway.open(member.token), await Gateway.open(outsider.token)];
    await settleAll(go, gm, gx);
    [go, gm, gx].forEach((g) => g.clear());

    const sent = await api(member.token, 'POST', path, { content: '  gg :fire:  ' });
    expect(sent.status).toBe(201);
    expect(sent.body).toMatchObject({ roomId: rid, userId: member.id, username: member.username, displayName: 'Meg', content: 'gg :fire:', editedAt: null });
    await settleAll(go, gm, gx);
    for (const g of [go, gm]) {
      expect(g.messages.find((m) => m.type === 'server_event')).toMatchObject({ event: 'room_message', payload: { id: sent.body.id } });
    }
    expect(gx.types()).toEqual([]);

    const edited = await api(member.token, 'PATCH', `${path}/${enc(sent.body.id)}`, { content: 'gg wp' });
    expect(edited.body).toMatchObject({ content: 'gg wp', editedAt: expect.any(String) });
    await api(owner.token, 'POST', path, { content: 'second' });
    expect((await api(member.token, 'GET', path)).body.map((m: any) => m.content)).toEqual(['gg wp', 'second']);
    expect((await api(member.token, 'GET', `${path}?limit=1`)).body.map((m: any) => m.content)).toEqual(['second']);
    for (const limit of ['abc', '1e9', '0', '-1', '', '2.5'])
      expect((await api(member.token, 'GET', `${path}?limit=${limit}`)).status, limit).toBe(400);

    await settleAll(go);
    go.clear();
    expect((await api(member.token, 'DELETE', `${path}/${enc(sent.body.id)}`)).status).toBe(204);
    await settleAll(go);
    expect(go.messages[0]).toMatchObject({ type: 'server_event', event: 'room_message_deleted', payload: { roomId: rid, messageId: sent.body.id } });
    expect((await api(member.token, 'DELETE', `${path}/${enc(sent.body.id)}`)).status).toBe(404);

    // Validation: empty, blank, overlong, wrong type, malformed and non-object bodies.
    const bad: Array<[string, string | object, number]> = [
      ['empty', { content: '' }, 400],
      ['blank', { content: ' \n\t ' }, 400],
      ['overlong', { content: 'x'.repeat(4001) }, 400],
      ['wrong type', { content: 5 }, 400],
      ['missing', {}, 400],
      ['malformed', '{"content": ', 400],
      ['array', '["content"]', 400]
    ];
    for (const [name, body, status] of bad) expect((await api(member.token, 'POST', path, body)).status, name).toBe(status);
    expect((await api(member.token, 'POST', path, { content: '€'.repeat(4000) })).status).toBe(201);
    expect((await api(owner.token, 'POST', '/servers', { name: 'n'.repeat(65) })).status).toBe(400);
    expect((await api(owner.token, 'POST', `/servers/${sid}/rooms`, { name: '   ' })).status).toBe(400);

    await Promise.all([go.close(), gm.close(), gx.close()]);
  });

  it('drops room messages older than 24 hours', async () => {
    const owner = await makeUser('Old');
    const s = (await api(owner.token, 'POST', '/servers', { name: 'Old' })).body;
    const rid = (await api(owner.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
    const path = `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages`;
    const fresh = (await api(owner.token, 'POST', path, { content: 'fresh' })).body;
    const old = (await api(owner.token, 'POST', path, { content: 'old' })).body;
    const past = new Date(Date.now() - 25 * 3600 * 1000).toISOString();
    sql(be.dbPath, `UPDATE room_messages SET created_at = '${past}' WHERE id = '${old.id}'`);
    expect((await api(owner.token, 'GET', path)).body.map((m: any) => m.id)).toEqual([fresh.id]);
    expect((await api(owner.token, 'PATCH', `${path}/${enc(old.id)}`, { content: 'x' })).status).toBe(404);
  });
});

describe('gateway', () => {
  it('answers ping, reports malformed frames, and announces presence on first open and last close', async () => {
    const [a, b] = [await makeUser('Pia'), await makeUser('Quo')];
    const fr = (await api(a.token, 'POST', '/friends/request', { username: b.username })).body;
    await api(b.token, 'POST', '/friends/accept', { requestId: fr.id });
    const gb = await Gateway.open(b.token);
    await gb.settle();
    gb.clear();

    const a1 = await Gateway.open(a.token);
    const a2 = await Gateway.open(a.token);
    for (const frame of ['not json', '[]', '{"type": 5}', '{"type":"nope"}', '{"type":"typing_start"}']) a1.ws.send(frame);
    await a1.settle();
    expect(a1.messages.filter((m) => m.type === 'error')).toHaveLength(5);
    await gb.settle();
    expect(gb.messages.filter((m) => m.type === 'friend_online')).toMatchObject([{ type: 'friend_online', userId: a.id }]);

    expect((await api(b.token, 'GET', '/friends')).body[0].user.status).toBe('online');
    await api(a.token, 'PATCH', '/users/me', { status: 'in-game' });
    await gb.waitFor((m) => m.type === 'friend_status_changed' && m.status === 'in-game');

    await a1.close();
    await gb.settle();
    expect(gb.types().filter((t) => t === 'friend_offline')).toEqual([]);
    await a2.close();
    await gb.waitFor((m) => m.type === 'friend_offline' && m.userId === a.id);
    expect((await api(b.token, 'GET', '/friends')).body[0].user.status).toBe('offline');
    await gb.close();
  });
});

describe('hostile input', () => {
  function raw(request: string | Buffer, { endAfter = false } = {}): Promise<string> {
    const { port } = new URL(be.url);
    return new Promise((resolve, reject) => {
      const sock = net.connect(Number(port), '127.0.0.1', () => {
        sock.write(request);
        if (endAfter) sock.end();
      });
      let out = '';
      sock.on('data', (d) => (out += d.toString('latin1')));
      sock.on('close', () => resolve(out));
      sock.on('error', reject);
      setTimeout(() => {
        sock.destroy();
        resolve(out);
      }, 3000);
    });
  }

  it('refuses a huge body with 413 before reading it, and survives odd paths, bad UTF-8 and cut requests', async () => {
    const u = await makeUser('Hos');
    const started = Date.now();
    const reply = await raw(
      `POST /users/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n{"a":`
    );
    expect(reply).toMatch(/^HTTP\/1\.1 413/);
    expect(Date.now() - started).toBeLessThan(2500);
    // The same for a body without a length that grows past the limit.
    const chunked = await new Promise<string>((resolve) => {
      const sock = net.connect(Number(new URL(be.url).port), '127.0.0.1');
      let out = '';
      sock.on('data', (d) => (out += d.toString()));
      sock.on('error', () => {});
      sock.on('close', () => resolve(out));
      sock.write(`POST /users/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nTransfer-Encoding: chunked\r\n\r\n`);
      const piece = Buffer.alloc(256 * 1024, 0x20);
      for (let i = 0; i < 16; i++) sock.write(`${piece.length.toString(16)}\r\n${piece}\r\n`);
    });
    expect(chunked).toMatch(/^HTTP\/1\.1 413/);

    for (const p of ['/servers/%00', '/servers/%ZZ', '/servers/..%2F..%2Fetc', `/servers/${'a'.repeat(5000)}`, '/dms/%C3%28/messages', '/users//me']) {
      const r = await api(u.token, 'GET', p);
      expect([400, 404], p).toContain(r.status);
    }

    const bad = Buffer.concat([Buffer.from('{"name":"'), Buffer.from([0xc3, 0x28, 0xff]), Buffer.from('"}')]);
    const r = await fetch(`${be.url}/servers`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${u.token}`, 'Content-Type': 'application/json' },
      body: bad
    });
    expect(r.status).toBe(400);
    const deep = '['.repeat(1_000_000) + ']'.repeat(1_000_000);
    expect((await api(u.token, 'POST', '/servers', deep)).status).toBe(400);
    expect((await api(u.token, 'POST', '/servers', { name: 'x', extra: { a: [1, { b: 'c\\"[[[' }] } })).status).toBe(201);

    // A request cut off mid-body, and a socket closed before the reply.
    await raw(`POST /servers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nContent-Length: 100\r\n\r\n{"na`, { endAfter: true });
    await raw(`GET /servers/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\n\r\n`, { endAfter: true });
    const after = await api(u.token, 'GET', '/servers/me');
    expect(after.status).toBe(200);
    expect(after.body.some((s: any) => s.name === 'na')).toBe(false);
  });
});

describe('budgets per client address', () => {
  it('throttles sign-ins, sign-ups and username look-ups of one address, and not of another', async () => {
    const tight = await startBackend({ seed: true, env: { JUV_THROTTLE_SIGNUPS: '2/3600', JUV_THROTTLE_LOOKUPS: '3/3600', JUV_THROTTLE_SIGNINS: '3/3600' } });
    // A JSON request from a chosen loopback address.
    const call = (from: string, token: string, method: string, path: string, body: unknown) =>
      new Promise<{ status: number; retryAfter: string | undefined }>((resolve, reject) => {
        const { hostname, port } = new URL(tight.url);
        const req = http.request(
          { host: hostname, port, localAddress: from, method, path, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' } },
          (res) => {
            res.resume();
            res.on('end', () => resolve({ status: res.statusCode!, retryAfter: res.headers['retry-after'] as string | undefined }));
          }
        );
        req.on('error', reject);
        req.end(JSON.stringify(body));
      });
    const setUp = (from: string, token: string, username: string) =>
      call(from, token, 'POST', '/users/me/setup', { username, displayName: username });
    try {
      // A new account at the sign-in page and a profile: the two sign-ups of the budget.
      const first = await signInSession(tight.url, tight.anonKey, { name: 'Budget One' });
      expect((await setUp('127.0.0.1', first.access_token, 'budget_one')).status).toBe(201);
      const refused = await setUp('127.0.0.1', tight.tokenFor(crypto.randomUUID()), 'budget_two');
      expect(refused.status).toBe(429);
      expect(Number(refused.retryAfter)).toBeGreaterThan(0);
      await expect(signInSession(tight.url, tight.anonKey, { name: 'Budget Two' })).rejects.toThrow(/answered 429/);
      // Signing in to an account that exists is no sign-up.
      expect((await signInSession(tight.url, tight.anonKey, { name: 'Budget One' })).user.id).toBe(first.user.id);
      expect((await setUp('127.0.0.2', tight.tokenFor(crypto.randomUUID()), 'budget_three')).status).toBe(201);
      // Three sign-ins started: the fourth start is refused.
      await expect(signInSession(tight.url, tight.anonKey, { name: 'Budget One' })).rejects.toThrow(/answered 429/);

      const ava = tight.tokenFor('00000000-0000-4000-8000-000000000001');
      const lookUp = (from: string, username: string) => call(from, ava, 'POST', '/friends/request', { username });
      for (const name of ['nobody_1', 'nobody_2', 'nobody_3']) expect((await lookUp('127.0.0.1', name)).status).toBe(404);
      expect((await lookUp('127.0.0.1', 'nobody_4')).status).toBe(429);
      expect((await lookUp('127.0.0.2', 'nobody_4')).status).toBe(404);
      expect(tight.stderr()).toContain('username look-up');
    } finally {
      await tight.stop();
    }
  });
});
