// The program's own surface: the demo world of --seed, the stored secret and the anon-key
// subcommand.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, expect, it } from 'vitest';
import { backendBinary, dropDatabase, newDatabase, sql, startBackend, type Backend } from '../support/backend';

const started: Backend[] = [];
const dirs: string[] = [];
const databases: string[] = [];
afterAll(async () => {
  for (const b of started) await b.stop();
  for (const d of databases) dropDatabase(d);
  for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
});

const AVA = '00000000-0000-4000-8000-000000000001';

it('seeds a demo world with fixed users, friends, requests, servers, messages and a conversation', async () => {
  // A database of the test's own, which outlives the first backend.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-seed-'));
  dirs.push(dir);
  const dbPath = newDatabase(dir);
  databases.push(dbPath);
  const be = await startBackend({ seed: true, dbPath });
  started.push(be);
  const get = async (p: string) =>
    (await fetch(`${be.url}${p}`, { headers: { Authorization: `Bearer ${be.tokenFor(AVA, 'ava@demo.juv.test')}` } })).json();

  expect(await get('/users/me')).toMatchObject({ id: AVA, username: 'ava_lind', flags: { hasAccess: true } });
  expect((await get('/friends')).map((f: any) => f.user.username).sort()).toEqual(['ben_okafor', 'chloe_m']);
  const requests = await get('/friends/requests');
  expect(requests.incoming.map((r: any) => r.from.username)).toEqual(['dmitri_v']);
  expect(requests.outgoing.map((r: any) => r.to.username)).toEqual(['emma_reyes']);
  const servers = await get('/servers/me');
  expect(servers.map((s: any) => s.name)).toEqual(['Night Owls', 'Speedrun Lab']);
  const owls = await get(`/servers/${encodeURIComponent(servers[0].id)}`);
  expect(owls.rooms.map((r: any) => r.name)).toEqual(['general', 'ranked-grind', 'chill-lounge']);
  const general = await get(`/servers/${encodeURIComponent(servers[0].id)}/rooms/${encodeURIComponent(owls.rooms[0].id)}/messages`);
  expect(general.length).toBeGreaterThan(3);
  const dms = await get('/dms');
  expect(dms[0]).toMatchObject({ otherUser: { username: 'ben_okafor' }, lastMessage: { userId: AVA } });
  expect(sql(be.dbPath, 'SELECT email FROM demo_users ORDER BY user_id').split('\n')[0]).toBe('ava@demo.juv.test');

  // Seeding an existing world again adds nothing.
  await be.stop();
  const again = await startBackend({ seed: true, dbPath, secret: be.secret });
  started.push(again);
  const count = sql(be.dbPath, 'SELECT COUNT(*) FROM servers');
  expect(count).toBe('2');
});

it('creates its secret beside the database once, readable by the owner only, and prints the same anon key', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-cli-'));
  const db = path.join(dir, 'juv.db');
  const env = { ...process.env, JUV_BACKEND_SECRET: '' };
  const key1 = spawnSync(backendBinary(), ['anon-key', '--db', db], { encoding: 'utf8', env }).stdout.trim();
  expect(key1.split('.')).toHaveLength(3);
  expect(fs.statSync(`${db}.secret`).mode & 0o777).toBe(0o600);

  const child = spawn(backendBinary(), ['--listen', '127.0.0.1:0', '--db', db], { env });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  const deadline = Date.now() + 10_000;
  while (!/anon key: \S+\n/.test(out) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  expect(out).toMatch(/^listening on http:\/\/127\.0\.0\.1:\d+$/m);
  expect(/anon key: (\S+)/.exec(out)?.[1]).toBe(key1);
  // The secret never reaches the log.
  expect(err).not.toContain(fs.readFileSync(`${db}.secret`, 'utf8').trim());
  fs.rmSync(dir, { recursive: true, force: true });
});

it('refuses options a command does not take, and an option without its value, with the usage text', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-cli-'));
  dirs.push(dir);
  const db = path.join(dir, 'juv.db');
  const cases: [string[], string][] = [
    [['--bogus'], 'unknown option --bogus'],
    [['--db'], '--db needs a value'],
    [['anon-key', '--db', db, '--seed'], 'unknown option --seed'],
    [['voice-server', '--db', db, '--nats', 'nats://127.0.0.1:4222'], 'unknown option --nats'],
    [['voice-server', '--advertise'], '--advertise needs a value'],
  ];
  for (const [args, why] of cases) {
    const r = spawnSync(backendBinary(), args, { encoding: 'utf8', env: { ...process.env, JUV_BACKEND_SECRET: 's' } });
    expect(r.status, args.join(' ')).toBe(2);
    expect(r.stderr).toContain(`juv-backend: ${why}\n`);
    expect(r.stderr).toContain('usage: juv-backend');
  }
  // Flags and values a command does take are accepted: the key comes out.
  const ok = spawnSync(backendBinary(), ['anon-key', '--db', db, '--secret', 's'], { encoding: 'utf8' });
  expect(ok.status).toBe(0);
  expect(ok.stdout.trim().split('.')).toHaveLength(3);
});
