// The feature screens in a real browser against the real local backend, with two people signed
// in at once in two browser contexts: Ben (admin of "Night Owls") and Dmitri (a member). They
// become friends, exchange a direct message, chat in a room (typing, edit, delete), manage a
// room in the settings dialog, and Ben joins voice on the native path. Names, messages, server
// and room names full of markup must render as text.
// Set JUV_SCREENSHOTS_DIR to keep screenshots of the feature screens.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { hostCalls, launchChromium, navigateInApp, signInAs, startStaticServer, type SignedIn, type StaticServer } from './support';
import { startBackend, type Backend } from '../support/backend';
import { restApi } from '../support/api';

const BEN = '00000000-0000-4000-8000-000000000002';
const DMITRI = '00000000-0000-4000-8000-000000000004';
const XSS = '<img src=x onerror=alert(1)>';
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;

let backend: Backend;
let web: StaticServer;
let browser: Browser;
const people: Record<'ben' | 'dmitri', SignedIn> = {} as never;

async function shot(page: Page, name: string) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  await page.screenshot({ path: path.join(shotsDir, name) });
}

const api = restApi(() => backend.url);

// Signs a seeded user in through the provider page and the callback deep link.
const signIn = (userId: string) => signInAs(browser, backend, web.url, userId);

let owls: { id: string; rooms: { id: string; name: string }[] };
let general: string;

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  // JUV_UI_BUILD_DIR serves a copy of the built interface instead of ui/build.
  web = await startStaticServer(process.env.JUV_UI_BUILD_DIR || undefined);
  browser = await launchChromium();
  people.ben = await signIn(BEN);
  people.dmitri = await signIn(DMITRI);
  const mine = await api<{ id: string; name: string }[]>(people.ben.token, 'GET', '/servers/me');
  const summary = mine.find((s) => s.name === 'Night Owls')!;
  owls = await api(people.ben.token, 'GET', `/servers/${encodeURIComponent(summary.id)}`);
  general = owls.rooms.find((r) => r.name === 'general')!.id;
});

afterAll(async () => {
  await browser?.close();
  await web?.close();
  await backend?.stop();
});

describe('features with two people', () => {
  it('sends, accepts and shows a friend request on both sides', async () => {
    const { ben, dmitri } = people;
    await navigateInApp(ben.page, '/friends');
    await navigateInApp(dmitri.page, '/friends');
    await ben.page.getByRole('button', { name: 'Add Friend' }).click();
    await ben.page.getByPlaceholder('Enter username...').fill('  dmitri_v ');
    await ben.page.getByRole('button', { name: 'Send', exact: true }).click();
    await ben.page.getByText('Request sent to dmitri_v').waitFor();

    await dmitri.page.getByRole('tab', { name: /^Pending/ }).click();
    const incoming = dmitri.page.locator('.row', { hasText: 'Ben Okafor' });
    await incoming.waitFor();
    await shot(dmitri.page, 'features-friends-pending.png');
    await incoming.getByRole('button', { name: 'Accept' }).click();
    await dmitri.page.getByRole('dialog', { name: 'Add friend?' }).getByRole('button', { name: 'Add Friend' }).click();
    await dmitri.page.getByRole('dialog').waitFor({ state: 'detached' });

    await dmitri.page.getByRole('tab', { name: /^All/ }).click();
    await dmitri.page.locator('.row', { hasText: 'Ben Okafor' }).waitFor();
    await ben.page.getByRole('tab', { name: /^All/ }).click();
    await ben.page.locator('.row', { hasText: 'Dmitri Volkov' }).waitFor();
    await shot(ben.page, 'features-friends.png');
  });

  it('raises the unread badge for a direct message until the conversation is opened', async () => {
    const { ben, dmitri } = people;
    await navigateInApp(ben.page, '/dms');
    await ben.page.getByRole('button', { name: 'New message' }).first().click();
    const dialog = ben.page.getByRole('dialog', { name: 'New message' });
    await dialog.getByPlaceholder('Search friends...').fill('dmi');
    await dialog.getByRole('button', { name: /Dmitri Volkov/ }).click();
    await ben.page.waitForURL('**/dms/*');
    const field = ben.page.getByPlaceholder('Type a message...');
    await field.fill('hello dmitri :wave:');
    await field.press('Enter');
    await ben.page.getByRole('log').getByText('hello dmitri').waitFor();
    // The field has the focus again once the send is done: the next message is typed straight on.
    await expect.poll(() => ben.page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe(
      'Type a message...'
    );

    const rail = dmitri.page.getByTestId('server-rail');
    await rail.getByRole('button', { name: 'Messages (1 unread)' }).waitFor();
    // The conversation is new to Dmitri's list: the list fetches it because of the unread count.
    await navigateInApp(dmitri.page, '/dms');
    const row = dmitri.page.locator('button.row', { hasText: 'Ben Okafor' });
    await row.waitFor();
    await expect.poll(() => row.getByTestId('badge').textContent()).toBe('1');
    await expect.poll(() => row.textContent()).toContain('hello dmitri :wave:');
    await shot(dmitri.page, 'features-dms.png');
    await row.click();
    await dmitri.page.getByRole('log').getByText('hello dmitri').waitFor();
    await rail.getByRole('button', { name: 'Messages', exact: true }).waitFor();

    // Typing travels over the gateway; sending stops it.
    const reply = dmitri.page.getByPlaceholder('Type a message...');
    await reply.click();
    await reply.pressSequentially('hey ben');
    await ben.page.getByText('Dmitri Volkov is typing').waitFor();
    await reply.press('Enter');
    await ben.page.getByRole('log').getByText('hey ben').waitFor();
    await ben.page.getByText('Dmitri Volkov is typing').waitFor({ state: 'detached' });
    await shot(dmitri.page, 'features-dm-conversation.png');
  });

  it('shows a room message once for the other person, live, after the typing line; edits and deletions follow', async () => {
    const { ben, dmitri } = people;
    const roomUrl = `/servers/${encodeURIComponent(owls.id)}/${encodeURIComponent(general)}`;
    await navigateInApp(ben.page, roomUrl);
    await navigateInApp(dmitri.page, roomUrl);
    const benLog = ben.page.getByRole('log', { name: 'Room messages' });
    await benLog.getByText('anyone up for a few rounds tonight?').waitFor();
    await dmitri.page.getByRole('log', { name: 'Room messages' }).getByText('anyone up for a few rounds tonight?').waitFor();

    const field = dmitri.page.getByPlaceholder('Message...');
    await field.click();
    await field.pressSequentially('ready for ranked :f');
    await dmitri.page.getByRole('listbox', { name: 'Emoji suggestions' }).waitFor();
    await field.pressSequentially('ir');
    await field.press('Enter'); // picks :fire:
    await expect.poll(() => field.inputValue()).toBe('ready for ranked :fire: ');
    await ben.page.getByText('Dmitri Volkov is typing').waitFor();
    await field.press('Enter');

    const sent = benLog.locator('article', { hasText: 'ready for ranked' });
    await sent.waitFor();
    await ben.page.getByText('Dmitri Volkov is typing').waitFor({ state: 'detached' });
    await expect.poll(() => sent.count()).toBe(1);
    expect(await sent.locator('svg title').textContent()).toBe('Fire');
    await shot(ben.page, 'features-room.png');

    // Dmitri edits and then deletes his message; Ben sees both.
    const id = await sent.getAttribute('data-message-id');
    const own = dmitri.page.locator(`article[data-message-id="${id}"]`);
    await own.hover();
    await own.getByTitle('Message options').click();
    await dmitri.page.getByRole('menu', { name: 'Message options' }).getByRole('menuitem', { name: 'Edit message' }).click();
    const edit = own.locator('textarea');
    await edit.fill('ready for ranked in 5');
    await edit.press('Enter');
    await sent.getByText('(edited)').waitFor();
    await sent.getByText('ready for ranked in 5').waitFor();

    await own.hover();
    await own.getByTitle('Message options').click();
    await dmitri.page.getByRole('menu', { name: 'Message options' }).getByRole('menuitem', { name: 'Delete message' }).click();
    await dmitri.page.getByRole('dialog', { name: 'Delete this message?' }).getByRole('button', { name: 'Delete message' }).click();
    await sent.waitFor({ state: 'detached' });
  });

  it('opens a server in the room opened there last', async () => {
    const { dmitri } = people;
    const ranked = owls.rooms.find((r) => r.name === 'ranked-grind')!.id;
    await dmitri.page.getByRole('navigation', { name: 'Rooms' }).getByRole('button', { name: 'ranked-grind' }).click();
    await dmitri.page.waitForURL(`**/${encodeURIComponent(ranked)}`);
    await navigateInApp(dmitri.page, '/friends');
    await dmitri.page.getByTestId('server-rail').getByRole('button', { name: 'Night Owls' }).click();
    await dmitri.page.waitForURL(`**/servers/${encodeURIComponent(owls.id)}/${encodeURIComponent(ranked)}`);
    await navigateInApp(dmitri.page, `/servers/${encodeURIComponent(owls.id)}/${encodeURIComponent(general)}`);
  });

  it('creates and deletes a room in the settings dialog', async () => {
    const { ben, dmitri } = people;
    await ben.page.getByRole('button', { name: 'Server Settings' }).click();
    const dialog = ben.page.getByRole('dialog', { name: 'Server Settings' });
    await dialog.getByPlaceholder('New room name').fill('  scrims ');
    await dialog.getByRole('button', { name: 'Add' }).click();
    const row = dialog.locator('.row', { hasText: 'scrims' });
    await row.waitFor();
    await dmitri.page.getByRole('navigation', { name: 'Rooms' }).getByRole('button', { name: 'scrims' }).waitFor();
    await shot(ben.page, 'features-server-settings.png');
    await row.getByRole('button', { name: 'Delete' }).click();
    await ben.page.getByRole('dialog', { name: 'Delete room?' }).getByText('"scrims" will be permanently deleted. This cannot be undone.').waitFor();
    await ben.page.getByRole('dialog', { name: 'Delete room?' }).getByRole('button', { name: 'Delete' }).click();
    await row.waitFor({ state: 'detached' });
    await dmitri.page.getByRole('navigation', { name: 'Rooms' }).getByRole('button', { name: 'scrims' }).waitFor({ state: 'detached' });
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
  });

  it('joins voice on the native path when LiveKit answers 503, drives mute and deafen, keeps the call through navigation and leaves from the panel', async () => {
    const { ben } = people;
    const page = ben.page;
    await page.getByRole('button', { name: 'Join Voice' }).click();
    const dock = page.getByRole('toolbar', { name: 'Voice controls' });
    await dock.waitFor();
    const [connect] = await hostCalls(page, 'connect_voice');
    expect(connect.args).toMatchObject({ sfuHost: expect.any(String), sfuPort: expect.any(Number), sessionToken: expect.any(String) });
    await page.getByTestId('participant').first().waitFor();
    await shot(page, 'features-voice-stage.png');

    await dock.getByRole('button', { name: 'Mute' }).click();
    await dock.getByRole('button', { name: 'Mute', pressed: true }).waitFor();
    await dock.getByRole('button', { name: 'Deafen' }).click();
    await dock.getByRole('button', { name: 'Deafen', pressed: true }).waitFor();
    expect((await hostCalls(page, 'set_muted')).map((c) => c.args)).toEqual([{ muted: true }]);
    expect((await hostCalls(page, 'set_deafened')).map((c) => c.args)).toEqual([{ deafened: true }]);

    // Leaving the room's page keeps the call; the status panel carries it and leaves it.
    await page.goBack();
    await dock.waitFor({ state: 'detached' });
    const panel = page.getByTestId('voice-panel');
    await panel.getByRole('button', { name: 'Deafen', pressed: true }).waitFor();
    expect(await hostCalls(page, 'disconnect_voice')).toEqual([]);
    await panel.getByRole('button', { name: 'Leave voice' }).click();
    await expect.poll(async () => (await hostCalls(page, 'disconnect_voice')).length).toBe(1);
    await panel.waitFor({ state: 'detached' });
  });

  it('renders markup in messages, names, server and room names as text', async () => {
    const { ben, dmitri } = people;
    await api(dmitri.token, 'PATCH', '/users/me', { displayName: XSS });
    await api(dmitri.token, 'POST', `/servers/${encodeURIComponent(owls.id)}/rooms/${encodeURIComponent(general)}/messages`, {
      content: XSS
    });
    const server = await api<{ id: string }>(ben.token, 'POST', '/servers', { name: XSS });
    const room = await api<{ id: string }>(ben.token, 'POST', `/servers/${encodeURIComponent(server.id)}/rooms`, { name: XSS });
    await api(ben.token, 'POST', `/servers/${encodeURIComponent(server.id)}/rooms/${encodeURIComponent(room.id)}/messages`, {
      content: `${XSS} :gg:`
    });

    // Dmitri's name and message in the shared room.
    await ben.page.reload();
    await ben.page.getByTestId('server-rail').waitFor();
    await navigateInApp(ben.page, `/servers/${encodeURIComponent(owls.id)}/${encodeURIComponent(general)}`);
    const log = ben.page.getByRole('log', { name: 'Room messages' });
    await expect.poll(() => log.locator('article', { hasText: XSS }).count()).toBeGreaterThan(0);
    await expect.poll(() => log.locator('.author', { hasText: XSS }).count()).toBeGreaterThan(0);

    // The new server and room: rail, sidebar header, room entry and top bar.
    await navigateInApp(ben.page, `/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(room.id)}`);
    await expect.poll(() => ben.page.locator('.server-name').textContent()).toBe(XSS);
    await expect.poll(() => ben.page.locator('h1.room-name').textContent()).toBe(XSS);
    await log.getByText(XSS).waitFor();

    // Dmitri's name in the friends list and the conversation.
    await navigateInApp(ben.page, '/friends');
    await ben.page.getByRole('tab', { name: /^All/ }).click();
    await ben.page.locator('.row .name', { hasText: XSS }).waitFor();
    await navigateInApp(ben.page, '/dms');
    await ben.page.locator('button.row', { hasText: XSS }).waitFor();

    for (const p of [ben, dmitri]) {
      expect(await p.page.locator('img[src="x"]').count()).toBe(0);
      expect(p.alerts).toEqual([]);
    }
  });
});
