/**
 * Starts the local backend (build/juv-backend) for a test and hands back what a test needs.
 *
 *   const be = await startBackend({ seed: true });
 *   const token = be.tokenFor(userId);               // an access token the backend accepts
 *   await fetch(`${be.url}/users/me`, { headers: { Authorization: `Bearer ${token}` } });
 *   new WebSocket(`${be.wsUrl}/ws?token=${encodeURIComponent(token)}`);
 *   await be.stop();
 *
 * Every call gets its own free loopback port, a fresh database and a random token secret (unless
 * `dbPath` / `secret` are given, e.g. to restart on the same data). The database is a SQLite
 * file in a temporary directory, or, when $JUV_TEST_POSTGRES_URL names a PostgreSQL server's
 * database (scripts/postgres-temp; scripts/test runs the backend suites a second time so), a new
 * database on that server. `dbPath` is then its URL. The binary is $JUV_BACKEND_BIN, else
 * build/juv-backend of this checkout.
 *
 * Options:
 *  - seed: demo data (see backend/README.md for the demo users and their fixed ids);
 *  - openAccess: new profiles get access at once instead of the waitlist;
 *  - dbPath, secret: reuse a database and secret (a restart);
 *  - args: further command-line arguments;
 *  - env: further environment variables for the backend process. The budgets of sign-ins,
 *    sign-ups and username look-ups per address are lifted unless `env` sets them (tests make
 *    many accounts from one address).
 *
 * The handle:
 *  - url ("http://127.0.0.1:PORT"), wsUrl ("ws://127.0.0.1:PORT"), anonKey, secret, dbPath;
 *  - tokenFor(userId, email?, { expiresIn, metadata }): an HS256 access token (aud
 *    "authenticated") signed with the secret, minted here with node:crypto, of a sign-in
 *    session of that user (the backend refuses user tokens without one);
 *  - sessionFor(userId): that session's id (one per user, made by `juv-backend admin session`);
 *  - admin(...args): runs `juv-backend admin ...` on the same database (e.g.
 *    admin('grant-access', 'some_user'));
 *  - stderr(): the log lines written so far;
 *  - kill(signal): sends a signal; exited: a promise of the exit code;
 *  - stop(): SIGTERM, waits for the exit (SIGKILL after 5 s) and removes the temporary
 *    directory (or PostgreSQL database) it created.
 *
 * newDatabase(dir) makes a database for tests that restart a backend on the same data, and
 * sql(db, query) reads or changes one behind the backend's back (sqlite3 or psql).
 */
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '../..');

export function backendBinary(): string {
  return process.env.JUV_BACKEND_BIN ?? path.join(root, 'build/juv-backend');
}

/** The PostgreSQL database the backend suites run against, or '' for SQLite files. */
export const postgresUrl = process.env.JUV_TEST_POSTGRES_URL ?? '';

// The database name of a libpq URL (postgresql://user@/name?host=/socket/dir&port=N: no host
// part, which node's URL does not take).
const urlDatabase = /^(postgres(?:ql)?:\/\/[^/?]*\/)([^?]*)/;

function postgresDatabaseUrl(name: string): string {
  return postgresUrl.replace(urlDatabase, `$1${name}`);
}

/**
 * A new empty database: a file in `dir` (which the caller removes), or with
 * $JUV_TEST_POSTGRES_URL a new database on that server (dropDatabase removes it).
 */
export function newDatabase(dir: string): string {
  if (!postgresUrl) return path.join(dir, 'juv.db');
  const name = `juv_test_${randomBytes(8).toString('hex')}`;
  sql(postgresUrl, `CREATE DATABASE ${name}`);
  return postgresDatabaseUrl(name);
}

export function dropDatabase(db: string): void {
  if (!db.startsWith('postgres')) return;
  const name = urlDatabase.exec(db)![2];
  sql(postgresUrl, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
}

/** Runs SQL on a database (a SQLite file or a PostgreSQL URL): rows one a line, columns joined by "|". */
export function sql(db: string, query: string): string {
  const r = db.startsWith('postgres')
    ? spawnSync('psql', [db, '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', query], { encoding: 'utf8' })
    : spawnSync('sqlite3', [db, query], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sql failed (${query}): ${r.stderr}`);
  return r.stdout.trim();
}

export interface BackendOptions {
  seed?: boolean;
  openAccess?: boolean;
  dbPath?: string;
  secret?: string;
  args?: string[];
  env?: Record<string, string>;
}

export interface TokenOptions {
  expiresIn?: number; // seconds; negative for an expired token
  metadata?: Record<string, unknown>;
}

export interface Backend {
  url: string;
  wsUrl: string;
  anonKey: string;
  secret: string;
  dbPath: string;
  process: ChildProcess;
  exited: Promise<number | null>;
  tokenFor(userId: string, email?: string, options?: TokenOptions): string;
  sessionFor(userId: string): string;
  admin(...args: string[]): { status: number | null; stdout: string; stderr: string };
  stderr(): string;
  kill(signal?: NodeJS.Signals): void;
  stop(): Promise<void>;
}

function b64url(data: Buffer | string): string {
  return Buffer.from(data).toString('base64url');
}

/** An HS256 JWT over `claims`, signed with `secret`. */
export function signJwt(claims: Record<string, unknown>, secret: string): string {
  const input = `${b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}

export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const bin = backendBinary();
  if (!fs.existsSync(bin)) throw new Error(`backend binary not found at ${bin} (build the juv-backend target)`);
  const ownDir = options.dbPath ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'juv-backend-'));
  const dbPath = options.dbPath ?? newDatabase(ownDir!);
  const secret = options.secret ?? randomBytes(32).toString('base64url');
  const args = ['--listen', '127.0.0.1:0', '--db', dbPath, '--secret', secret];
  if (options.seed) args.push('--seed');
  if (options.openAccess) args.push('--open-access');
  args.push(...(options.args ?? []));

  const child = spawn(bin, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      JUV_THROTTLE_SIGNUPS: '1000000/1',
      JUV_THROTTLE_LOOKUPS: '1000000/1',
      JUV_THROTTLE_SIGNINS: '1000000/1',
      ...options.env
    }
  });
  let log = '';
  child.stderr!.setEncoding('utf8');
  child.stderr!.on('data', (d: string) => {
    log += d;
    if (log.length > 1_000_000) log = log.slice(-500_000);
  });
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));

  const { url, anonKey } = await new Promise<{ url: string; anonKey: string }>((resolve, reject) => {
    let out = '';
    let url = '';
    const timer = setTimeout(() => reject(new Error(`backend did not start in time:\n${log}`)), 15_000);
    child.stdout!.setEncoding('utf8');
    child.stdout!.on('data', (d: string) => {
      out += d;
      const u = /^listening on (http:\/\/\S+)$/m.exec(out);
      const k = /^anon key: (\S+)$/m.exec(out);
      if (u) url = u[1];
      if (url && k) {
        clearTimeout(timer);
        resolve({ url, anonKey: k[1] });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`backend exited with ${code} before it was ready:\n${log}`));
    });
  });

  const sessions = new Map<string, string>();
  const backend: Backend = {
    url,
    wsUrl: url.replace(/^http/, 'ws'),
    anonKey,
    secret,
    dbPath,
    process: child,
    exited,
    tokenFor(userId, email, opts = {}) {
      const now = Math.floor(Date.now() / 1000);
      return signJwt(
        {
          sub: userId,
          aud: 'authenticated',
          role: 'authenticated',
          email: email ?? `${userId}@example.test`,
          iat: now,
          exp: now + (opts.expiresIn ?? 3600),
          session_id: backend.sessionFor(userId),
          user_metadata: opts.metadata ?? {}
        },
        secret
      );
    },
    sessionFor(userId) {
      let id = sessions.get(userId);
      if (!id) {
        const r = spawnSync(bin, ['admin', 'session', userId, '--db', dbPath], { encoding: 'utf8' });
        if (r.status !== 0) throw new Error(`admin session failed: ${r.stderr}`);
        id = r.stdout.trim();
        sessions.set(userId, id);
      }
      return id;
    },
    admin(...adminArgs) {
      const r = spawnSync(bin, ['admin', ...adminArgs, '--db', dbPath], { encoding: 'utf8' });
      return { status: r.status, stdout: r.stdout, stderr: r.stderr };
    },
    stderr: () => log,
    kill(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      if (ownDir) {
        fs.rmSync(ownDir, { recursive: true, force: true });
        dropDatabase(dbPath);
      }
    }
  };
  return backend;
}
