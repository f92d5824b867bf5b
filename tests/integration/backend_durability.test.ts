// Acknowledged writes survive the backend being killed mid-burst, and a SIGTERM shuts it down
// cleanly with its data intact.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { dropDatabase, newDatabase, postgresUrl, sql as sqlOn, startBackend, type Backend } from '../support/backend';

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-durability-'));
const dbPath = newDatabase(dir);
const running: Backend[] = [];

afterAll(async () => {
  for (const b of running) await b.stop();
  fs.rmSync(dir, { recursive: true, force: true });
  dropDatabase(dbPath);
});

async function post(be: Backend, token: string, p: string, body?: unknown) {
  const r = await fetch(`${be.url}${p}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {})
  });
  return { status: r.status, body: await r.json().catch(() => null) };
}

function sql(query: string): string {
  return sqlOn(dbPath, query);
}

it('keeps every acknowledged message after SIGKILL during a burst of writes', async () => {
  const be = await startBackend({ dbPath, openAccess: true });
  running.push(be);
  const userId = crypto.randomUUID();
  const token = be.tokenFor(userId);
  expect((await post(be, token, '/users/me/setup', { username: 'burst_user', displayName: 'Burst' })).status).toBe(201);
  const server = (await post(be, token, '/servers', { name: 'Burst' })).body;
  const detail = await (await fetch(`${be.url}/servers/${encodeURIComponent(server.id)}`, { headers: { Authorization: `Bearer ${token}` } })).json();
  const messages = `/servers/${encodeURIComponent(server.id)}/rooms/${encodeURIComponent(detail.rooms[0].id)}/messages`;

  const acked: string[] = [];
  let stop = false;
  const writer = async (n: number) => {
    for (let i = 0; !stop; i++) {
      try {
        const r = await post(be, token, messages, { content: `w${n} #${i}` });
        if (r.status === 201) acked.push(r.body.id);
      } catch {
        return; // the connection died with the process
      }
    }
  };
  const writers = Array.from({ length: 20 }, (_, n) => writer(n));
  while (acked.length < 300) await new Promise((r) => setTimeout(r, 10));
  be.kill('SIGKILL');
  await be.exited;
  stop = true;
  await Promise.all(writers);

  // SQLite's own check of the file (PostgreSQL's files are the server's, not the backend's).
  if (!postgresUrl) expect(sql('PRAGMA integrity_check')).toBe('ok');
  const again = await startBackend({ dbPath, secret: be.secret });
  running.push(again);
  const stored = new Set(sql('SELECT id FROM room_messages').split('\n'));
  const missing = acked.filter((id) => !stored.has(id));
  expect(missing).toEqual([]);
  // And the restarted server serves them.
  const list = await (await fetch(`${again.url}${messages}?limit=200`, { headers: { Authorization: `Bearer ${again.tokenFor(userId)}` } })).json();
  expect(list.length).toBe(Math.min(200, stored.size));
  await again.stop();
});

it('stops cleanly on SIGTERM with its writes kept', async () => {
  const be = await startBackend({ dbPath });
  running.push(be);
  const token = be.tokenFor(crypto.randomUUID());
  expect((await post(be, token, '/users/me/setup', { username: 'term_user', displayName: 'Term' })).status).toBe(201);
  be.kill('SIGTERM');
  expect(await be.exited).toBe(0);
  expect(be.stderr()).toContain('Backend stopping');
  expect(sql("SELECT COUNT(*) FROM profiles WHERE username = 'term_user'")).toBe('1');
  // SQLite's own check of the file (PostgreSQL's files are the server's, not the backend's).
  if (!postgresUrl) expect(sql('PRAGMA integrity_check')).toBe('ok');
});
