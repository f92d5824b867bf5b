// Sending a photo: the time from the start of the upload of a 4000 × 3000 JPEG (about 2.5 MB,
// with a camera's EXIF block) to the backend's answer, which comes once the picture is checked,
// stripped, its thumbnail made and both kept — the median of 15 uploads, over loopback.
import { execFileSync } from 'node:child_process';
import { afterAll, expect, it } from 'vitest';
import { startBackend, type Backend } from '../tests/support/backend';
import { makeUser, restCaller } from '../tests/support/gateway';
import { figure } from './figures';

let be: Backend;
afterAll(async () => {
  await be?.stop();
});

it('image upload figures', async () => {
  be = await startBackend();
  const api = restCaller(() => be.url);
  const owner = await makeUser(be, api, 'Bench');
  const server = (await api(owner.token, 'POST', '/servers', { name: 'Bench' })).body;
  const rid = (await api(owner.token, 'GET', `/servers/${encodeURIComponent(server.id)}`)).body.rooms[0].id;
  const path = `/servers/${encodeURIComponent(server.id)}/rooms/${encodeURIComponent(rid)}/images`;
  // A photo-like picture (noise over a gradient compresses as a photo does).
  const jpeg = execFileSync('convert', ['-size', '4000x3000', 'plasma:fractal', '-quality', '90', 'jpeg:-'], {
    maxBuffer: 64 * 1024 * 1024
  });
  const times: number[] = [];
  for (let i = 0; i < 15; i++) {
    // A byte changed in the comment makes each upload new content (nothing is reused).
    const photo = Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, 0xfe, 0, 6]), Buffer.from(`n${String(i).padStart(3, '0')}`), jpeg.subarray(2)]);
    const t = performance.now();
    const r = await fetch(`${be.url}${path}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${owner.token}`, 'Content-Type': 'image/jpeg' },
      body: photo
    });
    await r.arrayBuffer();
    times.push(performance.now() - t);
    expect(r.status).toBe(201);
  }
  times.sort((a, b) => a - b);
  figure('image_upload_thumbnail_ms', times[Math.floor(times.length / 2)], 'ms');
  figure('image_upload_thumbnail_p95_ms', times[Math.floor(times.length * 0.95)], 'ms');
  figure('image_upload_bytes', jpeg.length, 'bytes');
}, 300_000);
