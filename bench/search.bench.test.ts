// Message search on a room server with 100,000 live messages: the median time of the search
// endpoint (GET /servers/{id}/search) over 40 queries for words of different frequency,
// measured from the client over loopback. The messages are written straight into the database
// (the search index follows through its triggers) before the server starts answering.
import { execFileSync } from 'node:child_process';
import { afterAll, expect, it } from 'vitest';
import { startBackend, type Backend } from '../tests/support/backend';
import { makeUser, restCaller } from '../tests/support/gateway';
import { figure } from './figures';

const MESSAGES = 100_000;

let be: Backend;
afterAll(async () => {
  await be?.stop();
});

it('search figures', async () => {
  be = await startBackend();
  const api = restCaller(() => be.url);
  const owner = await makeUser(be, api, 'Bench');
  const server = (await api(owner.token, 'POST', '/servers', { name: 'Bench' })).body;
  const rid = (await api(owner.token, 'GET', `/servers/${encodeURIComponent(server.id)}`)).body.rooms[0].id;
  // Words: "alpha".."kilo" (common), "w0".."w999" (rare), and one word per message.
  const now = Date.now();
  execFileSync('sqlite3', [
    be.dbPath,
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${MESSAGES})
     INSERT INTO room_messages (id, room_id, user_id, content, created_at)
     SELECT printf('bench-%08d', i), '${rid}', '${owner.id}',
            'message ' || i || ' ' || (CASE i % 10 WHEN 0 THEN 'alpha' WHEN 1 THEN 'bravo' WHEN 2 THEN 'charlie' WHEN 3 THEN 'delta'
              WHEN 4 THEN 'echo' WHEN 5 THEN 'foxtrot' WHEN 6 THEN 'golf' WHEN 7 THEN 'hotel' WHEN 8 THEN 'india' ELSE 'kilo' END)
            || ' w' || (i % 1000) || ' about the next ranked match tonight',
            strftime('%Y-%m-%dT%H:%M:%fZ', ${now} / 1000.0 - 3600 + i * 0.01, 'unixepoch')
     FROM n;`
  ]);
  const queries = ['alpha', 'w17', 'ranked match', 'tonig', 'delta w3', 'nothing-here', 'w999', 'message 5000'];
  const times: number[] = [];
  for (let round = 0; round < 5; round++) {
    for (const q of queries) {
      const t = performance.now();
      const r = await api(owner.token, 'GET', `/servers/${encodeURIComponent(server.id)}/search?q=${encodeURIComponent(q)}`);
      times.push(performance.now() - t);
      expect(r.status).toBe(200);
    }
  }
  times.sort((a, b) => a - b);
  figure('search_100k_messages_median_ms', times[Math.floor(times.length / 2)], 'ms');
  figure('search_100k_messages_p95_ms', times[Math.floor(times.length * 0.95)], 'ms');
});
