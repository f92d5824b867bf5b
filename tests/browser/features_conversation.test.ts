// Mentions, replies, reactions, links and images in a real browser against the real local backend, with
// two people in the same room: Ben (admin of "Night Owls") and Chloé (a member). Both see each
// change live; axe finds nothing critical or serious on the room with all of them drawn.
// Set JUV_SCREENSHOTS_DIR to keep screenshots.
import { execFileSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, navigateInApp, signInAs, startStaticServer, type SignedIn, type StaticServer } from './support';
import { startBackend, type Backend } from '../support/backend';
import { restApi } from '../support/api';

const BEN = '00000000-0000-4000-8000-000000000002';
const CHLOE = '00000000-0000-4000-8000-000000000003';
const AXE = path.resolve(import.meta.dirname, '../../node_modules/axe-core/axe.min.js');
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;

let backend: Backend;
let web: StaticServer;
let browser: Browser;
let ben: SignedIn;
let chloe: SignedIn;
let roomUrl: string;
const api = restApi(() => backend.url);

async function settle(page: Page) {
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
}

async function shot(page: Page, name: string) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await settle(page);
  await page.screenshot({ path: path.join(shotsDir, name) });
}

async function graveAxeFindings(page: Page): Promise<string[]> {
  await settle(page);
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const found = (await page.evaluate(async () => {
    const w = window as unknown as { axe: { run(ctx: Document, o: object): Promise<{ violations: unknown[] }> } };
    return (await w.axe.run(document, { resultTypes: ['violations'] })).violations;
  })) as { impact: string | null; id: string; nodes: { target: string[] }[] }[];
  return found
    .filter((f) => f.impact === 'critical' || f.impact === 'serious')
    .map((f) => `${f.impact} ${f.id} at ${f.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  web = await startStaticServer(process.env.JUV_UI_BUILD_DIR || undefined);
  browser = await launchChromium();
  ben = await signInAs(browser, backend, web.url, BEN);
  chloe = await signInAs(browser, backend, web.url, CHLOE);
  const mine = await api<{ id: string; name: string }[]>(ben.token, 'GET', '/servers/me');
  const owls = await api<{ id: string; rooms: { id: string; name: string }[] }>(
    ben.token,
    'GET',
    `/servers/${encodeURIComponent(mine.find((s) => s.name === 'Night Owls')!.id)}`
  );
  const general = owls.rooms.find((r) => r.name === 'general')!.id;
  roomUrl = `/servers/${encodeURIComponent(owls.id)}/${encodeURIComponent(general)}`;
});

afterAll(async () => {
  await browser?.close();
  await web?.close();
  await backend?.stop();
});

describe('a conversation in a room', () => {
  it('mentions, replies, reactions and links reach the other person live', async () => {
    await navigateInApp(ben.page, roomUrl);
    await navigateInApp(chloe.page, roomUrl);

    // Chloé mentions Ben, picking him from the suggestions.
    const field = chloe.page.getByRole('combobox', { name: /^Message/ });
    await field.click();
    await field.pressSequentially('gg @ben');
    await chloe.page.getByRole('listbox', { name: 'Mention suggestions' }).getByRole('option', { name: /Ben Okafor/ }).waitFor();
    await field.press('Tab');
    await field.pressSequentially('see you tonight');
    await field.press('Enter');

    const benLog = ben.page.getByRole('log');
    await benLog.locator('article', { hasText: 'see you tonight' }).waitFor();
    const id = await benLog.locator('article', { hasText: 'see you tonight' }).getAttribute('data-message-id');
    const original = `article[data-message-id="${id}"]`;
    const mention = benLog.locator(original);
    await expect.poll(() => mention.getAttribute('class')).toContain('mentioned');
    expect(await mention.locator('.mention').textContent()).toBe('@Ben Okafor');
    // Chloé's own copy shows the name too, but is not highlighted for her.
    const mine = chloe.page.getByRole('log').locator(original);
    await mine.locator('.mention', { hasText: '@Ben Okafor' }).waitFor();
    expect(await mine.getAttribute('class')).not.toContain('mentioned');

    // Ben answers it from the message menu, with a link.
    await mention.hover();
    await mention.getByRole('button', { name: 'Message options' }).click();
    await ben.page.getByRole('menuitem', { name: 'Reply' }).click();
    await ben.page.getByText('Replying to Chloé Martin').waitFor();
    const benField = ben.page.getByRole('combobox', { name: /^Message/ });
    await benField.pressSequentially('deal, rules at https://example.test/rules.');
    await benField.press('Enter');
    await ben.page.getByText('Replying to').waitFor({ state: 'detached' });

    const reply = chloe.page.getByRole('log').locator('article', { hasText: 'deal, rules at' });
    await reply.waitFor();
    const quote = reply.getByRole('button', { name: /Chloé Martin/ });
    expect(await quote.textContent()).toContain('gg @Ben Okafor see you tonight');
    expect(await reply.getByRole('link').getAttribute('href')).toBe('https://example.test/rules');

    // Ben reacts from the hover button; Chloé sees it and adds hers to it.
    await mention.hover();
    await mention.getByRole('button', { name: 'Add reaction' }).click();
    await ben.page.getByRole('menu', { name: 'Add reaction' }).getByRole('menuitem', { name: 'Fire', exact: true }).click();
    const theirFire = mine.getByRole('button', { name: /^Fire 1$/ });
    await theirFire.waitFor();
    expect(await theirFire.getAttribute('title')).toBe('Fire: Ben Okafor');
    expect(await theirFire.getAttribute('aria-pressed')).toBe('false');
    await theirFire.click();
    const benFire = mention.getByRole('button', { name: /^Fire 2$/ });
    await benFire.waitFor();
    expect(await benFire.getAttribute('title')).toBe('Fire: You, Chloé Martin');
    await shot(ben.page, 'features-replies-reactions.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);

    // Clicking the quote brings the original into view; taking a reaction back is live too.
    await quote.click();
    await chloe.page.locator('.row.flash').waitFor();
    await benFire.click();
    await mine.getByRole('button', { name: /^Fire 1$/ }).waitFor();

    // The deleted original leaves its reply saying so.
    await mine.hover();
    await mine.getByRole('button', { name: 'Message options' }).click();
    await chloe.page.getByRole('menuitem', { name: 'Delete message' }).click();
    await chloe.page.getByRole('dialog').getByRole('button', { name: /Delete/ }).click();
    await ben.page.getByRole('log').getByText('Original message was deleted').waitFor();
  });
});

describe('images', () => {
  it('an attached picture reaches the other person as a thumbnail of fixed size that opens in a viewer', async () => {
    await navigateInApp(ben.page, roomUrl);
    await navigateInApp(chloe.page, roomUrl);
    const png = execFileSync('convert', ['-size', '1200x600', 'gradient:#3366cc-#cc6633', 'png:-']);
    await chloe.page.getByTestId('image-picker').setInputFiles({ name: 'sunset.png', mimeType: 'image/png', buffer: png });
    await chloe.page.getByTestId('attachment').getByText('sunset.png').waitFor();
    const field = chloe.page.getByRole('combobox', { name: /^Message/ });
    await field.pressSequentially('the lobby at dusk');
    await field.press('Enter');
    await chloe.page.getByTestId('attachment').waitFor({ state: 'detached' });

    const row = ben.page.getByRole('log').locator('article', { hasText: 'the lobby at dusk' });
    await row.waitFor();
    const open = row.getByRole('button', { name: 'Open Image: the lobby at dusk' });
    // The thumbnail's box is its size from the start; the picture arrives inside it.
    expect(await open.evaluate((b) => [b.style.width, b.style.aspectRatio])).toEqual(['400px', '400 / 200']);
    await expect.poll(() => open.locator('img').evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(400);
    await shot(ben.page, 'features-images.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);

    await open.click();
    const viewer = ben.page.getByRole('dialog', { name: 'Image: the lobby at dusk' });
    await expect.poll(() => viewer.locator('img').evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(1200);
    // The overlay covers the window, not only the row the picture is in.
    const overlay = await ben.page.getByTestId('dialog-overlay').boundingBox();
    expect(overlay).toEqual({ x: 0, y: 0, ...ben.page.viewportSize() });
    await shot(ben.page, 'features-image-viewer.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);
    await ben.page.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    expect(await open.evaluate((b) => b === document.activeElement)).toBe(true);
  });
});

describe('status, mentions, server menu and notification settings', () => {
  it('counts a mention elsewhere on the room and the server, and shows the status, server and notification controls', async () => {
    await navigateInApp(ben.page, roomUrl);
    const owlsId = decodeURIComponent(roomUrl.split('/')[2]);
    const owls = await api<{ rooms: { id: string; name: string; mentionCount: number }[] }>(ben.token, 'GET', `/servers/${encodeURIComponent(owlsId)}`);
    const ranked = owls.rooms.find((r) => r.name === 'ranked-grind')!.id;
    const before = owls.rooms.find((r) => r.name === 'ranked-grind')!.mentionCount;
    const rankedMessages = `/servers/${encodeURIComponent(owlsId)}/rooms/${encodeURIComponent(ranked)}/messages`;
    await api(chloe.token, 'POST', rankedMessages, { content: `<@${BEN}> queue up?` });
    await api(chloe.token, 'POST', rankedMessages, { content: `<@${BEN}> hello??` });
    const rooms = ben.page.getByRole('navigation', { name: 'Rooms' });
    const badge = rooms.getByRole('button', { name: /ranked-grind/ }).getByTestId('badge');
    await expect.poll(() => badge.textContent()).toBe(String(before + 2));
    expect(await badge.getAttribute('title')).toBe(`${before + 2} unread mentions`);
    await ben.page.getByRole('button', { name: /^Night Owls \(\d+ unread mentions?\)$/ }).waitFor();
    await shot(ben.page, 'features-mention-counts.png');
    // Reading the room clears its count.
    await rooms.getByRole('button', { name: /ranked-grind/ }).click();
    await badge.waitFor({ state: 'detached' });

    // Own status from the profile popover.
    await ben.page.getByRole('button', { name: 'Ben Okafor', exact: true }).click();
    const popover = ben.page.getByRole('dialog', { name: 'Profile' });
    await popover.getByRole('button', { name: 'Do Not Disturb' }).click();
    await expect.poll(() => popover.getByRole('button', { name: 'Do Not Disturb' }).getAttribute('aria-pressed')).toBe('true');
    await shot(ben.page, 'features-status.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);
    await popover.getByRole('button', { name: 'Online' }).click();
    await ben.page.keyboard.press('Escape');

    // The server menu: settings for a manager, muting its notifications, leaving.
    await ben.page.getByRole('button', { name: 'Server menu' }).click();
    const menu = ben.page.getByRole('menu', { name: 'Server menu' });
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Invite People', 'Server Settings', 'Mute Notifications', 'Leave Server']);
    await shot(ben.page, 'features-server-menu.png');
    await menu.getByRole('menuitem', { name: 'Mute Notifications' }).click();
    await ben.page.getByRole('button', { name: 'Server menu' }).click();
    await menu.getByRole('menuitem', { name: 'Server Settings' }).click();
    const settings = ben.page.getByRole('dialog');
    await settings.getByRole('tab', { name: 'Rooms' }).waitFor();
    await shot(ben.page, 'features-server-rooms.png');
    await settings.getByRole('tab', { name: 'Members' }).click();
    await shot(ben.page, 'features-server-members.png');
    await ben.page.keyboard.press('Escape');

    // Settings: the Notifications section shows the server muted from its menu.
    await navigateInApp(ben.page, '/settings');
    const section = ben.page.getByTestId('notification-settings');
    await section.getByRole('heading', { name: 'Notifications' }).waitFor();
    expect(await section.getByRole('switch', { name: /Night Owls/ }).isChecked()).toBe(true);
    expect(await section.getByRole('switch', { name: /Desktop Notifications/ }).isChecked()).toBe(true);
    await section.scrollIntoViewIfNeeded();
    await shot(ben.page, 'features-notification-settings.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);
    await section.getByRole('switch', { name: /Night Owls/ }).uncheck({ force: true });
    expect(await section.getByRole('switch', { name: /Night Owls/ }).isChecked()).toBe(false);
  });
});

describe('search', () => {
  it('finds a word in another room of the server and opens that room at the message', async () => {
    const mine = await api<{ id: string; name: string }[]>(ben.token, 'GET', '/servers/me');
    const owls = mine.find((s) => s.name === 'Night Owls')!;
    const detail = await api<{ rooms: { id: string; name: string }[] }>(ben.token, 'GET', `/servers/${encodeURIComponent(owls.id)}`);
    const other = detail.rooms.find((r) => r.name !== 'general')!;
    const path = `/servers/${encodeURIComponent(owls.id)}/rooms/${encodeURIComponent(other.id)}/messages`;
    const target = await api<{ id: string }>(chloe.token, 'POST', path, { content: 'the secret lobby code is <b>zebra</b>' });
    for (let i = 0; i < 120; i++) await api(chloe.token, 'POST', path, { content: `filler ${i}` });

    await navigateInApp(ben.page, roomUrl);
    await ben.page.getByRole('button', { name: 'Search messages' }).click();
    const panel = ben.page.getByRole('dialog', { name: 'Search Night Owls' });
    await panel.getByRole('searchbox', { name: 'Search words' }).fill('zeb');
    await panel.getByRole('button', { name: 'Search', exact: true }).click();
    const result = panel.getByRole('button', { name: /secret lobby code/ });
    await result.waitFor();
    expect(await result.textContent()).toContain(`#${other.name}`);
    expect(await panel.locator('b').count()).toBe(0);
    await shot(ben.page, 'features-search.png');
    expect(await graveAxeFindings(ben.page)).toEqual([]);
    await result.click();
    await ben.page.waitForURL(`**/${encodeURIComponent(other.id)}`);
    // The message is older than the newest page: it is loaded and brought into view.
    const row = ben.page.locator(`.row[data-row-id="${target.id}"]`);
    await row.waitFor();
    await expect.poll(() => row.evaluate((el) => el.getBoundingClientRect().top > 0 && el.getBoundingClientRect().bottom < innerHeight)).toBe(true);
  });
});
