// scripts/setup on a machine whose Node.js is too old for the interface's build tools (Debian
// 12's own nodejs is 18): it stops at once, before installing anything, and says what to do.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, it } from 'vitest';

const root = path.resolve(import.meta.dirname, '../..');

it('stops with the Node.js version needed when node is too old', () => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-old-node-'));
  try {
    fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho v18.19.0\n', { mode: 0o755 });
    const r = spawnSync(path.join(root, 'scripts/setup'), [], {
      encoding: 'utf8',
      env: { ...process.env, PATH: `${bin}:${process.env.PATH}` },
      timeout: 60_000
    });
    expect(r.status).toBe(1);
    const needed = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).engines.node.replace('>=', '');
    expect(r.stderr).toContain(`needs Node.js ${needed} or newer; node on the PATH is 18.19.0`);
    expect(r.stdout).not.toMatch(/installing/);
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
