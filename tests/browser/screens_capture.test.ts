// Captures the main screens of the built interface with deterministic data, for pixel-by-pixel
// comparison of two builds (a change that must not alter what users see). Runs only when
// JUV_CAPTURE_DIR names the folder for the PNG files; see docs/screens/README.md.
//
// Determinism: the backend runs under faketime with its wall clock frozen (so the demo data and
// every message carry the same times on each run), the page's clock is fixed to the same
// instant, the browser's time zone and locale are fixed, animations are finished before each
// picture and the pointer is parked in a corner. Ava (owner of "Night Owls") is the one signed
// in; Ben acts through the REST API, so his messages reach Ava live over the gateway and the
// broadcast channels.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import {
  answerVoiceCommands,
  installHost,
  launchChromium,
  navigateInApp,
  signInThroughPage,
  startStaticServer,
  type StaticServer
} from './support';
import { startBackend, type Backend } from '../support/backend';
import { restApi, signInSession } from '../support/api';

const outDir = process.env.JUV_CAPTURE_DIR;
const FROZEN = '2026-03-04 12:00:00';
const FROZEN_ISO = '2026-03-04T12:00:00Z';
const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';
const EMMA = '00000000-0000-4000-8000-000000000005';
const FAKETIME_LIB = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';

let backend: Backend;
let web: StaticServer;
let browser: Browser;
let page: Page;
let benToken = '';
let owls: { id: string; rooms: { id: string; name: string }[] };
const api = restApi(() => backend.url);

let count = 0;
async function shot(name: string, { parkPointer = true } = {}) {
  if (parkPointer) await page.mouse.move(1279, 799);
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  count += 1;
  const file = path.join(outDir!, `${String(count).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
}

const go = (url: string) => navigateInApp(page, url);

const seg = encodeURIComponent;

describe.skipIf(!outDir)('screens for pixel comparison', () => {
  beforeAll(async () => {
    fs.mkdirSync(outDir!, { recursive: true });
    if (!fs.existsSync(FAKETIME_LIB)) throw new Error('faketime is not installed (scripts/setup installs it)');
    // Only the backend runs on the frozen clock; its timers keep the real monotonic clock.
    const saved = { ...process.env };
    Object.assign(process.env, { LD_PRELOAD: FAKETIME_LIB, FAKETIME: FROZEN, FAKETIME_DONT_FAKE_MONOTONIC: '1', TZ: 'UTC' });
    try {
      backend = await startBackend({ seed: true });
    } finally {
      for (const k of ['LD_PRELOAD', 'FAKETIME', 'FAKETIME_DONT_FAKE_MONOTONIC', 'TZ']) {
        if (saved[k] === undefined) delete process.env[k];
        else process.env[k] = saved[k];
      }
    }
    web = await startStaticServer(process.env.JUV_UI_BUILD_DIR || undefined);
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: 'UTC', locale: 'en-US' });
    page = await context.newPage();
    await page.clock.setFixedTime(new Date(FROZEN_ISO));
    await installHost(
      page,
      {
        inputs: [{ name: 'Built-in Microphone', is_default: true }],
        outputs: [{ name: 'Built-in Speakers', is_default: true }]
      },
      { apiBaseUrl: backend.url, supabaseUrl: backend.url, supabaseAnonKey: backend.anonKey }
    );
    await page.addInitScript(answerVoiceCommands);
    benToken = (await signInSession(backend.url, backend.anonKey, { user_id: BEN })).access_token;
  }, 120_000);

  afterAll(async () => {
    await browser?.close();
    await web?.close();
    await backend?.stop();
  });

  it('signs in and shows the room with its messages, the members drawer and the profile popover', async () => {
    await page.goto(web.url + '/');
    await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
    await shot('sign-in');
    await signInThroughPage(page, { user_id: AVA });
    await page.getByTestId('server-rail').waitFor();
    await page.waitForURL(/\/servers\/[^/]+\/[^/]+$/);
    const token = backend.tokenFor(AVA);
    const mine = await api<{ id: string; name: string }[]>(token, 'GET', '/servers/me');
    owls = await api(token, 'GET', `/servers/${seg(mine.find((s) => s.name === 'Night Owls')!.id)}`);

    await page.getByRole('log', { name: 'Room messages' }).getByText('saw that').waitFor();
    await shot('room');
    await page.getByTitle('Show members').click();
    await page.getByRole('button', { name: 'Close members' }).waitFor();
    await shot('members-drawer');
    await page.getByTitle('Hide members').click();
    await page.getByRole('button', { name: 'Close members' }).waitFor({ state: 'detached' });

    await page.getByTestId('server-rail').locator('button').last().click();
    await page.getByTestId('profile-popover').waitFor();
    await shot('profile-popover');
    await page.keyboard.press('Escape');
    await page.getByTestId('profile-popover').waitFor({ state: 'detached' });
  });

  it('shows live messages from another member once, then their edit and deletion', async () => {
    const general = owls.rooms.find((r) => r.name === 'general')!.id;
    const messages = `/servers/${seg(owls.id)}/rooms/${seg(general)}/messages`;
    const log = page.getByRole('log', { name: 'Room messages' });
    const m = await api<{ id: string }>(benToken, 'POST', messages, { content: 'live from ben :tada:' });
    await api(benToken, 'POST', messages, { content: 'second live line' });
    await log.getByText('second live line').waitFor();
    await shot('room-live-messages');
    await api(benToken, 'PATCH', `${messages}/${seg(m.id)}`, { content: 'live from ben, edited' });
    await log.getByText('(edited)').waitFor();
    await api(benToken, 'DELETE', `${messages}/${seg(m.id)}`);
    await log.getByText('live from ben').waitFor({ state: 'detached' });

    const field = page.getByPlaceholder('Message...');
    await field.click();
    await field.fill('my own line');
    await field.press('Enter');
    const mine = log.locator('article', { hasText: 'my own line' });
    await mine.waitFor();
    await shot('room-after-live-changes');

    await mine.hover();
    await mine.getByTitle('Message options').click();
    await page.getByRole('menu', { name: 'Message options' }).getByRole('menuitem', { name: 'Delete message' }).waitFor();
    await shot('message-menu', { parkPointer: false });
    await page.getByRole('menu', { name: 'Message options' }).getByRole('menuitem', { name: 'Delete message' }).click();
    await page.getByRole('dialog', { name: 'Delete this message?' }).waitFor();
    await shot('delete-message-dialog');
    await page.getByRole('dialog', { name: 'Delete this message?' }).getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('shows a room, a member and a voice participant arriving live', async () => {
    const created = await api<{ id: string }>(benToken, 'POST', `/servers/${seg(owls.id)}/rooms`, { name: 'scrims' });
    const rooms = page.getByRole('navigation', { name: 'Rooms' });
    await rooms.getByRole('button', { name: 'scrims' }).waitFor();
    const invite = await api<{ code: string }>(benToken, 'POST', `/servers/${seg(owls.id)}/invites`, {});
    const emmaToken = (await signInSession(backend.url, backend.anonKey, { user_id: EMMA })).access_token;
    await api(emmaToken, 'POST', `/servers/join/${seg(invite.code)}`);
    await page.locator('.members-toggle', { hasText: '5' }).waitFor();
    await api(benToken, 'POST', `/voice/rooms/${seg(created.id)}/join`, { platform: 'desktop' });
    await rooms.getByTitle('1 in voice').waitFor();
    await page.getByTitle('Show members').click();
    await page.getByRole('button', { name: 'Close members' }).waitFor();
    await shot('live-room-member-voice');
    await page.getByTitle('Hide members').click();
    await page.getByRole('button', { name: 'Close members' }).waitFor({ state: 'detached' });
    await api(benToken, 'DELETE', `/voice/rooms/${seg(created.id)}/leave`);
    await rooms.getByTitle('1 in voice').waitFor({ state: 'detached' });
    await api(benToken, 'DELETE', `/servers/${seg(owls.id)}/rooms/${seg(created.id)}`);
    await rooms.getByRole('button', { name: 'scrims' }).waitFor({ state: 'detached' });
    await shot('live-room-removed');
  });

  it('shows the server dialogs', async () => {
    await page.getByRole('button', { name: 'Server Settings' }).click();
    await page.getByRole('dialog', { name: 'Server Settings' }).waitFor();
    await shot('server-settings-dialog');
    await page.getByRole('dialog', { name: 'Server Settings' }).getByRole('button', { name: 'Close' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Create Room' }).click();
    await page.getByRole('dialog').waitFor();
    await shot('create-room-dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Invite' }).click();
    await page.getByRole('dialog').waitFor();
    await page.getByRole('dialog').getByRole('button', { name: 'Generate Invite Code' }).waitFor();
    await shot('invite-dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Create Server' }).click();
    await page.getByRole('dialog').waitFor();
    await shot('create-join-dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('shows friends, their tabs and the add form', async () => {
    await go('/friends');
    await page.getByRole('tab', { name: /^All/ }).click();
    await page.locator('.row', { hasText: 'Ben' }).first().waitFor();
    await shot('friends-all');
    await page.getByRole('tab', { name: /^Pending/ }).click();
    await page.locator('.row').first().waitFor();
    await shot('friends-pending');
    await page.getByRole('button', { name: 'Add Friend' }).click();
    await page.getByPlaceholder('Enter username...').waitFor();
    await shot('friends-add');
  });

  it('shows the conversations, the new-message dialog and a conversation with a sent message', async () => {
    await go('/dms');
    await page.locator('button.row').first().waitFor();
    await shot('dms');
    await page.getByRole('button', { name: 'New message' }).first().click();
    await page.getByRole('dialog', { name: 'New message' }).waitFor();
    await shot('new-message-dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    await page.locator('button.row').first().click();
    await page.waitForURL('**/dms/*');
    const log = page.getByRole('log', { name: 'Direct messages' });
    await log.getByText('ping me').waitFor();
    const field = page.getByPlaceholder('Type a message...');
    await field.fill('on in five');
    await field.press('Enter');
    await log.getByText('on in five').waitFor();
    await shot('dm-conversation');
    await go('/dms');
    await page.locator('button.row', { hasText: 'on in five' }).waitFor();
    await shot('dms-after-send');
  });

  it('shows the settings screen', async () => {
    await go('/settings');
    await page.getByText('Input Device').waitFor();
    await page.getByText('Built-in Microphone').first().waitFor({ state: 'attached' });
    await shot('settings');
  });

  it('shows the voice stage on the native path', async () => {
    const general = owls.rooms.find((r) => r.name === 'general')!.id;
    await go(`/servers/${seg(owls.id)}/${seg(general)}`);
    await page.getByRole('button', { name: 'Join Voice' }).click();
    await page.getByRole('toolbar', { name: 'Voice controls' }).waitFor();
    await page.getByTestId('participant').first().waitFor();
    await shot('voice-stage');
    // Ben joins the same room's voice: Ava's stage shows him live, and drops him when he leaves.
    await api(benToken, 'POST', `/voice/rooms/${seg(general)}/join`, { platform: 'desktop' });
    await expect.poll(() => page.getByTestId('participant').count()).toBe(2);
    await shot('voice-stage-two');
    await api(benToken, 'DELETE', `/voice/rooms/${seg(general)}/leave`);
    await expect.poll(() => page.getByTestId('participant').count()).toBe(1);
    await page.getByRole('button', { name: 'Mute' }).click();
    await page.getByRole('button', { name: 'Mute', pressed: true }).waitFor();
    await shot('voice-stage-muted');
    await page.getByRole('toolbar', { name: 'Voice controls' }).getByRole('button', { name: 'Leave voice' }).click();
    await page.getByRole('toolbar', { name: 'Voice controls' }).waitFor({ state: 'detached' });
  });
});
