/**
 * A cluster on loopback for tests: PostgreSQL (scripts/postgres-temp), NATS, two backend nodes
 * on that database and nginx in front of them, all in a temporary directory. `store: 'sqlite'`
 * puts the nodes on one SQLite file instead.
 *
 *   const cl = await startCluster();
 *   cl.url, cl.wsUrl                      // nginx: REST and WebSockets
 *   cl.nodes[0].url, cl.nodes[1].wsUrl    // each node directly
 *   cl.nodes[0].kill('SIGKILL');
 *   await cl.stop();
 *
 * nginx sends everything to the first node while it answers and to the second once it does not
 * (a backup server), so a test knows which node a client behind nginx is on; deploy/nginx.conf
 * spreads clients over all nodes instead. The nodes learn of each other's death quickly
 * (JUV_CLUSTER_BEAT_MS 200, JUV_CLUSTER_NODE_TIMEOUT_MS 3000, unless `env` says otherwise).
 *
 * Needs PostgreSQL, nats-server and nginx (scripts/setup installs them).
 */
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startBackend, type Backend } from './backend';
import { freePort, waitForPort } from './net';

export interface Service {
  process: ChildProcess;
  log(): string;
  stop(): Promise<void>;
}

// Debian puts the servers in /usr/sbin, which not every PATH holds.
export function serverBinary(name: string): string {
  return fs.existsSync(`/usr/sbin/${name}`) ? `/usr/sbin/${name}` : name;
}

function spawnService(cmd: string, args: string[], cwd: string): Service {
  const child = spawn(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const keep = (d: Buffer) => {
    log += d.toString();
    if (log.length > 200_000) log = log.slice(-100_000);
  };
  child.stdout!.on('data', keep);
  child.stderr!.on('data', keep);
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  return {
    process: child,
    log: () => log,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(t);
    }
  };
}

export interface Nats extends Service {
  url: string;
  /** The server's counters (its monitoring endpoint's /varz: in_msgs, out_bytes, ...). */
  varz(): Promise<Record<string, number>>;
}

/** nats-server on a free loopback port, with its monitoring endpoint on another. */
export async function startNats(dir: string): Promise<Nats> {
  const port = await freePort();
  const monitor = await freePort();
  const svc = spawnService(serverBinary('nats-server'), ['-a', '127.0.0.1', '-p', String(port), '-m', String(monitor)], dir);
  await waitForPort(port, 15_000);
  return {
    ...svc,
    url: `nats://127.0.0.1:${port}`,
    varz: async () => (await fetch(`http://127.0.0.1:${monitor}/varz`)).json()
  };
}

/** nginx on a free loopback port in front of `upstreams` (host:port), the later ones as backups. */
export async function startNginx(dir: string, upstreams: string[], port?: number): Promise<Service & { url: string; port: number }> {
  port ??= await freePort();
  const conf = path.join(dir, 'nginx.conf');
  const servers = upstreams.map((u, i) => `    server ${u} max_fails=1 fail_timeout=2s${i > 0 ? ' backup' : ''};`);
  fs.writeFileSync(
    conf,
    `daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}/nginx-body;
  proxy_temp_path ${dir}/nginx-proxy;
  fastcgi_temp_path ${dir}/nginx-fastcgi;
  uwsgi_temp_path ${dir}/nginx-uwsgi;
  scgi_temp_path ${dir}/nginx-scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  upstream juv {
${servers.join('\n')}
  }
  server {
    listen 127.0.0.1:${port};
    client_max_body_size 16m;
    location / {
      proxy_pass http://juv;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_read_timeout 1h;
      proxy_next_upstream error timeout http_502;
      proxy_connect_timeout 2s;
      add_header X-Juv-Upstream $upstream_addr always;
    }
  }
}
`
  );
  const svc = spawnService(serverBinary('nginx'), ['-c', conf, '-p', dir, '-e', path.join(dir, 'nginx-error.log')], dir);
  await waitForPort(port, 15_000);
  return { ...svc, url: `http://127.0.0.1:${port}`, port };
}

export interface Cluster {
  dir: string;
  url: string;
  wsUrl: string;
  nats: Nats;
  nginx: Service & { url: string };
  nodes: Backend[];
  natsVarz(): Promise<Record<string, number>>;
  /** The database server's process (its children are its connections), or null for SQLite. */
  storePid(): number | null;
  /** The node that answered a response that went through nginx (its X-Juv-Upstream header). */
  nodeOf(headers: Headers | Record<string, string | string[] | undefined>): number;
  stop(): Promise<void>;
}

export interface ClusterOptions {
  store?: 'postgres' | 'sqlite';
  env?: Record<string, string>;
  args?: string[];
}

const root = path.resolve(import.meta.dirname, '../..');

/** A throwaway PostgreSQL server in `dir` (scripts/postgres-temp): its URL, its process, a stop. */
export function startPostgres(dir: string): { url: string; pid(): number | null; stop(): Promise<void> } {
  const script = path.join(root, 'scripts/postgres-temp');
  const r = spawnSync(script, ['start', dir], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`PostgreSQL did not start: ${r.stderr}`);
  return {
    url: r.stdout.trim(),
    pid() {
      try {
        return Number(fs.readFileSync(path.join(dir, 'data/postmaster.pid'), 'utf8').split('\n')[0]);
      } catch {
        return null;
      }
    },
    async stop() {
      spawnSync(script, ['stop', dir]);
    }
  };
}

export async function startCluster(options: ClusterOptions = {}): Promise<Cluster> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-cluster-'));
  // PostgreSQL runs as its own user (when the tests run as root), in a folder below this one.
  fs.chmodSync(dir, 0o711);
  const started: Array<{ stop(): Promise<void> }> = [];
  try {
    const nats = await startNats(dir);
    started.push(nats);
    const secret = randomBytes(32).toString('base64url');
    let dbPath = path.join(dir, 'juv.db');
    let storePid: () => number | null = () => null;
    if ((options.store ?? 'postgres') === 'postgres') {
      const pg = startPostgres(path.join(dir, 'pg'));
      started.push(pg);
      dbPath = pg.url;
      storePid = () => pg.pid();
    }
    const ports = [await freePort(), await freePort()];
    const proxyPort = await freePort();
    const env = {
      JUV_CLUSTER_BEAT_MS: '200',
      JUV_CLUSTER_NODE_TIMEOUT_MS: '3000',
      ...options.env
    };
    const nodes: Backend[] = [];
    // One after the other: the first brings the shared schema up to date.
    for (const port of ports) {
      const node = await startBackend({
        dbPath,
        secret,
        openAccess: true,
        args: [
          '--listen', `127.0.0.1:${port}`, '--public-url', `http://127.0.0.1:${proxyPort}`,
          '--nats', nats.url, ...(options.args ?? [])
        ],
        env
      });
      nodes.push(node);
      started.push(node);
    }
    const nginx = await startNginx(
      dir,
      ports.map((p) => `127.0.0.1:${p}`),
      proxyPort
    );
    started.push(nginx);
    return {
      dir,
      url: nginx.url,
      wsUrl: nginx.url.replace(/^http/, 'ws'),
      nats,
      nginx,
      nodes,
      natsVarz: () => nats.varz(),
      storePid,
      nodeOf(headers) {
        const raw = headers instanceof Headers ? headers.get('x-juv-upstream') : headers['x-juv-upstream'];
        const value = Array.isArray(raw) ? raw.join(', ') : (raw ?? '');
        // With a failed try first, nginx lists every address it tried: the last one answered.
        const last = value.split(',').pop()!.trim();
        const i = ports.findIndex((p) => last.endsWith(`:${p}`));
        if (i < 0) throw new Error(`no node answered (X-Juv-Upstream: ${value})`);
        return i;
      },
      async stop() {
        for (const s of started.reverse()) await s.stop().catch(() => {});
        fs.rmSync(dir, { recursive: true, force: true });
      }
    };
  } catch (e) {
    for (const s of started.reverse()) await s.stop().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
}
