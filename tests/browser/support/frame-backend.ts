// The local backend for browser tests that need to stop it and start it again at the same
// address on the same data (to see the interface lose and regain its connection).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { startBackend, type Backend } from '../../support/backend';
import { freePort } from '../../support/net';

export interface RestartableBackend {
  url: string;
  anonKey: string;
  current(): Backend;
  stop(): Promise<void>;
  restart(): Promise<void>;
  // Stops the backend for good and removes its data.
  dispose(): Promise<void>;
}

export async function startRestartableBackend(options: { seed?: boolean } = {}): Promise<RestartableBackend> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-frame-'));
  const dbPath = path.join(dir, 'juv.db');
  const secret = randomBytes(32).toString('base64url');
  const port = await freePort();
  const args = ['--listen', `127.0.0.1:${port}`];
  let backend = await startBackend({ seed: options.seed, dbPath, secret, args });
  return {
    url: backend.url,
    anonKey: backend.anonKey,
    current: () => backend,
    stop: () => backend.stop(),
    async restart() {
      backend = await startBackend({ dbPath, secret, args });
    },
    async dispose() {
      await backend.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
}
