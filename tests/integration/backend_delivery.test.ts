// What the backend does so that chat can be trusted: message history pages in one total order
// without losing or repeating a message.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startBackend, type Backend } from '../support/backend';
import { makeUser as makeUserOn, restCaller } from '../support/gateway';

let be: Backend;
beforeAll(async () => {
  be = await startBackend();
});
afterAll(async () => {
  await be?.stop();
});

const api = restCaller(() => be.url);
const makeUser = (name: string) => makeUserOn(be, api, name);
const enc = encodeURIComponent;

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
  execFileSync('sqlite3', [be.dbPath, `INSERT INTO ${table} (id, ${parentColumn}, user_id, content, created_at) VALUES ${rows.join(',')}`]);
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
