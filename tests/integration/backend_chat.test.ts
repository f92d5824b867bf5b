// Replies, reactions, mentions, search, own status, room order and member roles of the local
// backend: their main paths, live events to the right users only, access (a non-member gets 404)
// and bad input (a clear 4xx, nothing stored).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sql as sqlOn, startBackend, type Backend } from '../support/backend';
import { GatewayClient, makeUser as makeUserOn, restCaller, settleAll, type TestUser } from '../support/gateway';

let be: Backend;
beforeAll(async () => {
  be = await startBackend();
});
afterAll(async () => {
  await be?.stop();
});

const api = restCaller(() => be.url);
const makeUser = (displayName: string) => makeUserOn(be, api, displayName);
const enc = encodeURIComponent;
const open = (u: TestUser) => GatewayClient.open(be.wsUrl, u.token);
const sql = (q: string) => sqlOn(be.dbPath, q);

// A server of `owner` that `members` joined, with its first room.
async function serverWith(owner: TestUser, ...members: TestUser[]) {
  const s = (await api(owner.token, 'POST', '/servers', { name: 'Chat' })).body;
  const code = (await api(owner.token, 'POST', `/servers/${enc(s.id)}/invites`, {})).body.code;
  for (const m of members) expect((await api(m.token, 'POST', `/servers/join/${enc(code)}`)).status).toBe(200);
  const rid = (await api(owner.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
  return { sid: s.id as string, rid: rid as string, base: `/servers/${enc(s.id)}`, messages: `/servers/${enc(s.id)}/rooms/${enc(rid)}/messages` };
}

async function conversation(a: TestUser, b: TestUser) {
  const c = (await api(a.token, 'POST', '/dms', { userId: b.id })).body;
  return `/dms/${enc(c.id)}/messages`;
}

describe('replies', () => {
  it('quote the answered message in rooms and conversations, and say when it is gone', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const room = await serverWith(ann, bob);
    const first = (await api(ann.token, 'POST', room.messages, { content: 'who is up for ranked?' })).body;
    const reply = await api(bob.token, 'POST', room.messages, { content: 'me', replyTo: first.id });
    expect(reply.status).toBe(201);
    expect(reply.body.replyTo).toEqual({ id: first.id, userId: ann.id, username: ann.username, displayName: 'Ann', content: 'who is up for ranked?' });
    expect(first.replyTo).toBeUndefined(); // plain messages carry no reply, reactions or mentions

    await api(ann.token, 'DELETE', `${room.messages}/${enc(first.id)}`);
    const listed = (await api(bob.token, 'GET', room.messages)).body;
    expect(listed.find((m: any) => m.id === reply.body.id).replyTo).toEqual({ id: first.id, deleted: true });

    // Only a live message of the same room or conversation can be answered.
    const other = await serverWith(eve);
    const elsewhere = (await api(eve.token, 'POST', other.messages, { content: 'x' })).body.id;
    const dm = await conversation(ann, bob);
    const dmFirst = (await api(ann.token, 'POST', dm, { content: 'hi' })).body;
    const bad: Array<[string, unknown]> = [
      ['deleted message', first.id],
      ['message of another server', elsewhere],
      ['direct message', dmFirst.id],
      ['number', 5],
      ['empty', ''],
      ['object', { id: first.id }]
    ];
    const before = sql('SELECT COUNT(*) FROM room_messages');
    for (const [name, replyTo] of bad) expect((await api(bob.token, 'POST', room.messages, { content: 'x', replyTo })).status, name).toBe(400);
    expect(sql('SELECT COUNT(*) FROM room_messages')).toBe(before);

    const dmReply = (await api(bob.token, 'POST', dm, { content: 'hey', replyTo: dmFirst.id })).body;
    expect(dmReply.replyTo).toMatchObject({ id: dmFirst.id, content: 'hi' });
    expect((await api(bob.token, 'POST', dm, { content: 'x', replyTo: first.id })).status).toBe(400);
  });
});

describe('reactions', () => {
  it('toggle idempotently, count who reacted, and reach members live and no one else', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const room = await serverWith(ann, bob);
    const msg = (await api(ann.token, 'POST', room.messages, { content: 'gg' })).body;
    const reactions = `${room.messages}/${enc(msg.id)}/reactions`;
    const [ga, gb, ge] = [await open(ann), await open(bob), await open(eve)];
    await settleAll(ga, gb, ge);
    [ga, gb, ge].forEach((g) => g.clear());

    expect((await api(bob.token, 'PUT', `${reactions}/${enc(':fire:')}`)).body.reactions).toEqual([{ emoji: ':fire:', count: 1, userIds: [bob.id] }]);
    await api(bob.token, 'PUT', `${reactions}/${enc(':fire:')}`); // again: no change, no event
    await api(ann.token, 'PUT', `${reactions}/${enc(':fire:')}`);
    await api(ann.token, 'PUT', `${reactions}/${enc(':gg:')}`);
    const listed = (await api(bob.token, 'GET', room.messages)).body[0];
    expect(listed.reactions).toEqual([
      { emoji: ':fire:', count: 2, userIds: [bob.id, ann.id] },
      { emoji: ':gg:', count: 1, userIds: [ann.id] }
    ]);
    await settleAll(ga, gb, ge);
    const events = gb.messages.filter((m) => m.type === 'server_event' && m.event === 'room_message_reactions');
    expect(events).toHaveLength(3);
    expect(events[2].payload).toEqual({ serverId: room.sid, roomId: room.rid, messageId: msg.id, reactions: listed.reactions });
    expect(ge.types()).toEqual([]);

    expect((await api(bob.token, 'DELETE', `${reactions}/${enc(':fire:')}`)).body.reactions[0]).toEqual({ emoji: ':fire:', count: 1, userIds: [ann.id] });
    expect((await api(bob.token, 'DELETE', `${reactions}/${enc(':fire:')}`)).status).toBe(200);

    // Direct messages: to both participants.
    const dm = await conversation(ann, bob);
    const d = (await api(ann.token, 'POST', dm, { content: 'hi' })).body;
    gb.clear();
    expect((await api(bob.token, 'PUT', `${dm}/${enc(d.id)}/reactions/${enc('❤️')}`)).status).toBe(200);
    const live = await gb.waitFor((m) => m.type === 'dm_message_reactions');
    expect(live).toMatchObject({ conversationId: d.conversationId, messageId: d.id, reactions: [{ emoji: '❤️', count: 1 }] });

    // Deleting a message takes its reactions along.
    await api(ann.token, 'DELETE', `${room.messages}/${enc(msg.id)}`);
    expect(sql(`SELECT COUNT(*) FROM room_message_reactions WHERE message_id = '${msg.id}'`)).toBe('0');
    await Promise.all([ga.close(), gb.close(), ge.close()]);
  });

  it('refuse non-members with 404 and anything but one emoji with 400', async () => {
    const [ann, eve] = [await makeUser('Ann'), await makeUser('Eve')];
    const room = await serverWith(ann);
    const msg = (await api(ann.token, 'POST', room.messages, { content: 'gg' })).body;
    const reactions = `${room.messages}/${enc(msg.id)}/reactions`;
    expect((await api(eve.token, 'PUT', `${reactions}/${enc(':fire:')}`)).status).toBe(404);
    expect((await api(ann.token, 'PUT', `${room.messages}/${enc(crypto.randomUUID())}/reactions/${enc(':fire:')}`)).status).toBe(404);
    const dm = await conversation(ann, await makeUser('Bob'));
    const d = (await api(ann.token, 'POST', dm, { content: 'hi' })).body;
    expect((await api(eve.token, 'PUT', `${dm}/${enc(d.id)}/reactions/${enc(':fire:')}`)).status).toBe(404);
    for (const bad of ['a', 'lol', ':Fire:', '::', ':fi re:', '<b>', '🔥 🔥', '\u0085🔥', '🔥\u0007', '🔥'.repeat(9), `:${'a'.repeat(40)}:`])
      expect((await api(ann.token, 'PUT', `${reactions}/${enc(bad)}`)).status, JSON.stringify(bad)).toBe(400);
    expect(sql('SELECT COUNT(*) FROM room_message_reactions')).toBe('0');
  });
});

describe('mentions', () => {
  it('list the mentioned users who can see the message', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const room = await serverWith(ann, bob);
    const m = (await api(ann.token, 'POST', room.messages, { content: `<@${bob.id}> and <@${eve.id}> and <@${bob.id}>, <b>` })).body;
    expect(m.mentions).toEqual([bob.id]);
    expect(m.content).toBe(`<@${bob.id}> and <@${eve.id}> and <@${bob.id}>, <b>`);
    const dm = await conversation(ann, bob);
    expect((await api(ann.token, 'POST', dm, { content: `hey <@${bob.id}>` })).body.mentions).toEqual([bob.id]);
  });

  it('count as mentions in the unread state of the room and the server until the room is read', async () => {
    const [ann, bob] = [await makeUser('Ann'), await makeUser('Bob')];
    const room = await serverWith(ann, bob);
    const counts = async (who: TestUser) => {
      const detail = (await api(who.token, 'GET', room.base)).body;
      const summary = (await api(who.token, 'GET', '/servers/me')).body.find((s: any) => s.id === room.sid);
      return { room: detail.rooms[0].mentionCount, server: summary.mentionCount };
    };
    expect(await counts(bob)).toEqual({ room: 0, server: 0 });
    await api(ann.token, 'POST', room.messages, { content: `<@${bob.id}> ready?` });
    await api(ann.token, 'POST', room.messages, { content: 'no mention here' });
    await api(ann.token, 'POST', room.messages, { content: `still there <@${bob.id}>` });
    await api(bob.token, 'POST', room.messages, { content: `talking to myself <@${bob.id}>` });
    await api(ann.token, 'POST', room.messages, { content: `<@${bob.id.slice(0, -1)}> not quite him` });
    // Another room of the server counts on the server too.
    const other = (await api(ann.token, 'POST', `${room.base}/rooms`, { name: 'other' })).body;
    await api(ann.token, 'POST', `${room.base}/rooms/${enc(other.id)}/messages`, { content: `<@${bob.id}> here too` });
    expect(await counts(bob)).toEqual({ room: 2, server: 3 });
    expect(await counts(ann)).toEqual({ room: 0, server: 0 });
    await api(bob.token, 'POST', `${room.base}/rooms/${enc(room.rid)}/read`);
    expect(await counts(bob)).toEqual({ room: 0, server: 1 });
  });
});

describe('search', () => {
  it('finds words in the rooms of one server and in the caller’s own conversations only', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const room = await serverWith(ann, bob);
    const other = await serverWith(eve);
    await api(eve.token, 'POST', other.messages, { content: 'secret strategy' });
    const hit = (await api(ann.token, 'POST', room.messages, { content: 'Our strategy for tonight' })).body;
    await api(ann.token, 'POST', room.messages, { content: 'unrelated' });
    const edited = (await api(bob.token, 'POST', room.messages, { content: 'old words' })).body;
    await api(bob.token, 'PATCH', `${room.messages}/${enc(edited.id)}`, { content: 'strategic retreat' });
    const gone = (await api(bob.token, 'POST', room.messages, { content: 'strategy deleted' })).body;
    await api(bob.token, 'DELETE', `${room.messages}/${enc(gone.id)}`);

    const search = (u: TestUser, q: string, base = room.base) => api(u.token, 'GET', `${base}/search?q=${enc(q)}`);
    expect((await search(bob, 'strategy')).body.map((m: any) => m.id)).toEqual([hit.id]);
    expect((await search(bob, 'strat')).body.map((m: any) => m.content)).toEqual(['strategic retreat', 'Our strategy for tonight']);
    expect((await search(bob, 'old')).body).toEqual([]);
    // Words that look like query syntax are words.
    for (const q of ['strategy OR secret', '"strategy', 'content:strategy', 'NEAR(strategy', '*', 'strategy)'])
      expect((await search(bob, q)).status, q).toBe(200);
    expect((await search(bob, '*')).body).toEqual([]);
    // A server the caller is not in.
    expect((await search(bob, 'secret', other.base)).status).toBe(404);
    // Expired room messages are not found.
    sql(`UPDATE room_messages SET created_at = '${new Date(Date.now() - 25 * 3600e3).toISOString()}' WHERE id = '${hit.id}'`);
    expect((await search(bob, 'tonight')).body).toEqual([]);

    const dm = await conversation(ann, bob);
    await api(ann.token, 'POST', dm, { content: 'the password is swordfish' });
    const dmSearch = (u: TestUser, q: string) => api(u.token, 'GET', `/dms/search?q=${enc(q)}`);
    expect((await dmSearch(bob, 'swordfish')).body.map((m: any) => m.content)).toEqual(['the password is swordfish']);
    expect((await dmSearch(eve, 'swordfish')).body).toEqual([]);

    for (const q of ['', 'x'.repeat(201)]) expect((await search(bob, q)).status).toBe(400);
    expect((await api(bob.token, 'GET', `${room.base}/search`)).status).toBe(400);
    expect((await api(bob.token, 'GET', `${room.base}/search?q=a&limit=0`)).status).toBe(400);
  });
});

describe('own status', () => {
  it('keeps invisible on the profile and shows it as offline to others', async () => {
    const [ann, bob] = [await makeUser('Ann'), await makeUser('Bob')];
    const room = await serverWith(ann, bob);
    const [ga, gb] = [await open(ann), await open(bob)];
    await settleAll(ga, gb);
    ga.clear();
    expect((await api(bob.token, 'PATCH', '/users/me', { status: 'invisible' })).body.status).toBe('invisible');
    await ga.waitFor((m) => m.type === 'user_status_changed' && m.userId === bob.id && m.status === 'offline');
    const members = (await api(ann.token, 'GET', room.base)).body.members;
    expect(members.find((m: any) => m.userId === bob.id).status).toBe('offline');
    await api(bob.token, 'PATCH', '/users/me', { status: 'dnd' });
    await ga.waitFor((m) => m.type === 'user_status_changed' && m.userId === bob.id && m.status === 'dnd');
    expect((await api(bob.token, 'PATCH', '/users/me', { status: 'away' })).status).toBe(400);
    await Promise.all([ga.close(), gb.close()]);
  });
});

describe('server management', () => {
  it('renames and reorders rooms, changes roles and hands over ownership, live to members', async () => {
    const [ann, bob, cat] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Cat')];
    const room = await serverWith(ann, bob, cat);
    const r2 = (await api(ann.token, 'POST', `${room.base}/rooms`, { name: 'ranked' })).body.id;
    const r3 = (await api(ann.token, 'POST', `${room.base}/rooms`, { name: 'memes' })).body.id;
    const gb = await open(bob);
    await settleAll(gb);
    gb.clear();

    expect((await api(ann.token, 'PATCH', `${room.base}/rooms/${enc(r2)}`, { name: 'ranked-eu' })).body.name).toBe('ranked-eu');
    expect((await gb.waitFor((m) => m.type === 'server_room_updated')).room).toMatchObject({ id: r2, name: 'ranked-eu' });

    const order = [r3, room.rid, r2];
    expect((await api(ann.token, 'PUT', `${room.base}/room-order`, { roomIds: order })).status).toBe(200);
    expect((await gb.waitFor((m) => m.type === 'server_rooms_reordered')).roomIds).toEqual(order);
    expect((await api(bob.token, 'GET', room.base)).body.rooms.map((r: any) => r.id)).toEqual(order);
    const badOrders: unknown[] = [[r3, room.rid], [r3, room.rid, r2, r2], [r3, room.rid, crypto.randomUUID()], 'x', [1, 2, 3]];
    for (const roomIds of badOrders) expect((await api(ann.token, 'PUT', `${room.base}/room-order`, { roomIds })).status, JSON.stringify(roomIds)).toBe(400);
    expect((await api(bob.token, 'PUT', `${room.base}/room-order`, { roomIds: order })).status).toBe(403);
    const newest = (await api(ann.token, 'POST', `${room.base}/rooms`, { name: 'last' })).body.id;
    expect((await api(bob.token, 'GET', room.base)).body.rooms.map((r: any) => r.id)).toEqual([...order, newest]);

    // Roles: live, and the owner can hand the server over (staying an admin) and then leave.
    gb.clear();
    await api(ann.token, 'PATCH', `${room.base}/members/${enc(cat.id)}`, { role: 'admin' });
    expect((await gb.waitFor((m) => m.type === 'server_member_updated')).member).toMatchObject({ userId: cat.id, role: 'admin' });
    expect((await api(ann.token, 'PATCH', `${room.base}/members/${enc(cat.id)}`, { role: 'god' })).status).toBe(400);
    expect((await api(cat.token, 'PATCH', `${room.base}/members/${enc(bob.id)}`, { role: 'owner' })).status).toBe(403);
    expect((await api(ann.token, 'DELETE', `${room.base}/leave`)).status).toBe(409);
    expect((await api(ann.token, 'PATCH', `${room.base}/members/${enc(bob.id)}`, { role: 'owner' })).body.role).toBe('owner');
    const detail = (await api(bob.token, 'GET', room.base)).body;
    expect(detail).toMatchObject({ ownerId: bob.id, myRole: 'owner' });
    expect(detail.members.find((m: any) => m.userId === ann.id).role).toBe('admin');
    expect((await api(ann.token, 'DELETE', `${room.base}/leave`)).status).toBe(204);
    await gb.close();
  });
});
