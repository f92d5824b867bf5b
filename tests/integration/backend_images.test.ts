// Images in rooms and conversations on the local backend: an upload becomes a message with its
// image and thumbnail, live to those who see the room; the picture is served without its
// metadata and only to them; refused uploads say why and keep nothing; files are kept once per
// content and go with the last message that names them.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sql as sqlOn, startBackend, type Backend } from '../support/backend';
import { GatewayClient, makeUser as makeUserOn, restCaller, settleAll, type TestUser } from '../support/gateway';

let be: Backend;
const imagesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-images-'));
beforeAll(async () => {
  be = await startBackend({ args: ['--images', imagesDir] });
});
afterAll(async () => {
  await be?.stop();
  fs.rmSync(imagesDir, { recursive: true, force: true });
});

const api = restCaller(() => be.url);
const makeUser = (displayName: string) => makeUserOn(be, api, displayName);
const enc = encodeURIComponent;
const sql = (q: string) => sqlOn(be.dbPath, q);
const files = () => fs.readdirSync(imagesDir).sort();

// A picture made by ImageMagick: `spec` like "xc:red" or "gradient:", of w×h, in `format`.
function picture(format: string, w: number, h: number, spec = 'gradient:red-blue', extra: string[] = []): Buffer {
  return execFileSync('convert', ['-size', `${w}x${h}`, spec, ...extra, `${format}:-`]);
}

// A JPEG carrying an EXIF segment and a comment with things the sender would not share.
function jpegWithMetadata(): Buffer {
  const jpeg = picture('jpeg', 640, 480);
  const exifText = Buffer.from('Exif\0\0GPS 48.8584N 2.2945E SECRET-CAMERA', 'latin1');
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, 0, exifText.length + 2]), exifText]);
  const comment = Buffer.from('SECRET-COMMENT', 'latin1');
  const com = Buffer.concat([Buffer.from([0xff, 0xfe, 0, comment.length + 2]), comment]);
  return Buffer.concat([jpeg.subarray(0, 2), app1, com, jpeg.subarray(2)]);
}

// A GIF whose header claims 60000 × 60000 pixels around a single 1 × 1 frame.
function gifBomb(): Buffer {
  return Buffer.from([
    ...Buffer.from('GIF89a'), 0x60, 0xea, 0x60, 0xea, 0x00, 0x00, 0x00,
    0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b
  ]);
}

async function upload(token: string, path: string, body: Buffer | string, type: string | null, caption?: string) {
  const headers: Record<string, string> = { Authorization: `Bearer ${token}` };
  if (type) headers['Content-Type'] = type;
  const q = caption === undefined ? '' : `?caption=${enc(caption)}`;
  const r = await fetch(`${be.url}${path}/images${q}`, { method: 'POST', headers, body });
  const text = await r.text();
  let parsed: any = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // not JSON
  }
  return { status: r.status, body: parsed };
}

async function fetchImage(token: string, path: string) {
  const r = await fetch(`${be.url}${path}`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: r.status, type: r.headers.get('content-type'), bytes: Buffer.from(await r.arrayBuffer()) };
}

async function serverWith(owner: TestUser, ...members: TestUser[]) {
  const s = (await api(owner.token, 'POST', '/servers', { name: 'Pics' })).body;
  const code = (await api(owner.token, 'POST', `/servers/${enc(s.id)}/invites`, {})).body.code;
  for (const m of members) expect((await api(m.token, 'POST', `/servers/join/${enc(code)}`)).status).toBe(200);
  const rid = (await api(owner.token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
  return { sid: s.id as string, rid: rid as string, room: `/servers/${enc(s.id)}/rooms/${enc(rid)}` };
}

describe('images', () => {
  it('become a message with a thumbnail, live to members, served to them only and without metadata', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const { room, sid, rid } = await serverWith(ann, bob);
    const gb = await GatewayClient.open(be.wsUrl, bob.token);
    const ge = await GatewayClient.open(be.wsUrl, eve.token);
    await settleAll(gb, ge);
    gb.clear();
    ge.clear();

    const sent = await upload(ann.token, room, jpegWithMetadata(), 'image/jpeg', 'the view from the top');
    expect(sent.status).toBe(201);
    const m = sent.body;
    expect(m).toMatchObject({ content: 'the view from the top', roomId: rid, serverId: sid, userId: ann.id });
    expect(m.image).toEqual({
      path: `${room}/images/${enc(m.id)}`,
      thumbPath: `${room}/images/${enc(m.id)}/thumb`,
      contentType: 'image/jpeg',
      width: 640,
      height: 480,
      thumbWidth: 400,
      thumbHeight: 300
    });
    const live = await gb.waitFor((e) => e.type === 'server_event' && e.event === 'room_message');
    expect(live.payload.image).toEqual(m.image);
    expect((await api(bob.token, 'GET', `${room}/messages`)).body.at(-1).image).toEqual(m.image);

    const full = await fetchImage(bob.token, m.image.path);
    expect(full.status).toBe(200);
    expect(full.type).toBe('image/jpeg');
    expect(full.bytes.subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
    expect(full.bytes.includes('SECRET')).toBe(false);
    expect(execFileSync('identify', ['-format', '%wx%h', '-'], { input: full.bytes }).toString()).toBe('640x480');
    const thumb = await fetchImage(bob.token, m.image.thumbPath);
    expect(thumb.type).toBe('image/jpeg');
    expect(execFileSync('identify', ['-format', '%wx%h', '-'], { input: thumb.bytes }).toString()).toBe('400x300');

    // Not a member: the room, its images and its uploads do not exist.
    expect((await fetchImage(eve.token, m.image.path)).status).toBe(404);
    expect((await fetchImage(eve.token, m.image.thumbPath)).status).toBe(404);
    expect((await upload(eve.token, room, picture('png', 10, 10), 'image/png')).status).toBe(404);
    await settleAll(gb, ge);
    expect(ge.types()).toEqual([]);
    expect((await fetchImage(bob.token, `${room}/images/${enc('nope')}`)).status).toBe(404);
    await Promise.all([gb.close(), ge.close()]);
  });

  it('refuse the wrong type, content that is not its type, oversize, huge dimensions and control characters, keeping nothing', async () => {
    const ann = await makeUser('Ann');
    const { room } = await serverWith(ann);
    const png = picture('png', 64, 64);
    const before = { messages: sql('SELECT COUNT(*) FROM room_messages'), images: sql('SELECT COUNT(*) FROM message_images'), files: files() };
    const cases: Array<[string, Buffer | string, string | null, number, string?]> = [
      // Bodies that are not declared as images are read as JSON, which they are not.
      ['plain text', 'hello', 'text/plain', 400],
      ['no type', png, null, 400],
      ['a type not taken', picture('bmp', 8, 8), 'image/bmp', 415],
      ['PNG declared, JPEG inside', picture('jpeg', 8, 8), 'image/png', 400],
      ['JPEG declared, text inside', 'not a picture at all', 'image/jpeg', 400],
      ['PNG signature, then nothing that decodes', Buffer.concat([png.subarray(0, 16), Buffer.alloc(64, 7)]), 'image/png', 400],
      ['a GIF that claims 60000 × 60000', gifBomb(), 'image/gif', 400],
      ['an empty body', Buffer.alloc(0), 'image/png', 400],
      ['more than 10 MiB', Buffer.concat([png, Buffer.alloc(10 * 1024 * 1024)]), 'image/png', 413],
      ['a bell in the caption', png, 'image/png', 400, 'ding\u0007'],
      ['an escape in the caption', png, 'image/png', 400, '\u001b[31mred'],
      ['a line separator in the caption', png, 'image/png', 400, 'a\u2028b'],
      ['a caption too long', png, 'image/png', 400, 'x'.repeat(2001)]
    ];
    for (const [name, body, type, status, caption] of cases) {
      const r = await upload(ann.token, room, body, type, caption);
      expect(r.status, name).toBe(status);
      expect(typeof r.body?.message, name).toBe('string');
      if (name.includes('60000')) expect(r.body.message).toBe('Images may be at most 16384 pixels a side and 50 megapixels');
    }
    expect(sql('SELECT COUNT(*) FROM room_messages')).toBe(before.messages);
    expect(sql('SELECT COUNT(*) FROM message_images')).toBe(before.images);
    expect(files()).toEqual(before.files);

    // What is accepted: each of the four types, a caption over two lines, none at all.
    for (const [format, type] of [['png', 'image/png'], ['jpeg', 'image/jpeg'], ['gif', 'image/gif'], ['webp', 'image/webp']]) {
      const r = await upload(ann.token, room, picture(format, 50, 20), type, 'two\nlines');
      expect(r.status, format).toBe(201);
      expect(r.body.image).toMatchObject({ contentType: type, width: 50, height: 20, thumbWidth: 50, thumbHeight: 20 });
    }
    expect((await upload(ann.token, room, png, 'image/png')).body.content).toBe('');
  });

  it('in conversations: the two participants only; one file per content, gone with the last message naming it', async () => {
    const [ann, bob, eve] = [await makeUser('Ann'), await makeUser('Bob'), await makeUser('Eve')];
    const c = (await api(ann.token, 'POST', '/dms', { userId: bob.id })).body;
    const dm = `/dms/${enc(c.id)}`;
    const pic = picture('png', 900, 300, 'xc:none', ['-fill', 'blue', '-draw', 'circle 150,150 150,50']);
    const filesBefore = files().length;
    const a = (await upload(ann.token, dm, pic, 'image/png')).body;
    const b = (await upload(bob.token, dm, pic, 'image/png', 'same again')).body;
    expect(a.image).toMatchObject({ width: 900, height: 300, thumbWidth: 400, thumbHeight: 133 });
    // Transparency keeps a PNG thumbnail.
    expect((await fetchImage(bob.token, a.image.thumbPath)).type).toBe('image/png');
    expect(files().length).toBe(filesBefore + 2); // the picture and its thumbnail, once
    expect((await fetchImage(eve.token, a.image.path)).status).toBe(404);
    expect((await upload(eve.token, dm, pic, 'image/png')).status).toBe(404);

    expect((await api(ann.token, 'DELETE', `${dm}/messages/${enc(a.id)}`)).status).toBe(204);
    expect((await fetchImage(bob.token, a.image.path)).status).toBe(404);
    expect((await fetchImage(bob.token, b.image.path)).status).toBe(200);
    expect(files().length).toBe(filesBefore + 2);
    expect((await api(bob.token, 'DELETE', `${dm}/messages/${enc(b.id)}`)).status).toBe(204);
    expect(files().length).toBe(filesBefore);
    expect(sql('SELECT COUNT(*) FROM message_images WHERE direct_message_id IS NOT NULL')).toBe('0');
  });
});
