// Chat that can be trusted, in a real browser against the real local backend, with two people
// signed in: Ben posts, Dmitri reads. A burst of messages reaches Dmitri live, each once and in
// order, and the whole history can be read back to its first message; what is posted while
// Dmitri's connection is down (the backend restarting) is there once he is back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, navigateInApp, signInAs, startStaticServer, type SignedIn, type StaticServer } from './support';
import { startRestartableBackend, type RestartableBackend } from './support/frame-backend';
import { restApi } from '../support/api';

const BEN = '00000000-0000-4000-8000-000000000002';
const DMITRI = '00000000-0000-4000-8000-000000000004';
const enc = encodeURIComponent;
// How long a wait for the page may take (JUV_TEST_WAIT_MS): generous, as a loaded machine is slow.
const LONG_MS = Number(process.env.JUV_TEST_WAIT_MS) || 30_000;

let backend: RestartableBackend;
let web: StaticServer;
let browser: Browser;
let ben: SignedIn;
let dmitri: SignedIn;
const api = restApi(() => backend.url);

beforeAll(async () => {
  backend = await startRestartableBackend({ seed: true });
  web = await startStaticServer(process.env.JUV_UI_BUILD_DIR || undefined);
  browser = await launchChromium();
  ben = await signInAs(browser, backend, web.url, BEN);
  dmitri = await signInAs(browser, backend, web.url, DMITRI);
});

afterAll(async () => {
  await browser?.close();
  await web?.close();
  await backend?.dispose();
});

type Msg = { id: string; createdAt: string; content: string };

// A new server of Ben's that Dmitri joins; answers its path and its room's.
async function sharedRoom(name: string): Promise<{ serverId: string; roomId: string; roomUrl: string; messagesPath: string }> {
  const server = await api<{ id: string }>(ben.token, 'POST', '/servers', { name });
  const { code } = await api<{ code: string }>(ben.token, 'POST', `/servers/${enc(server.id)}/invites`, {});
  await api(dmitri.token, 'POST', `/servers/join/${enc(code)}`);
  const detail = await api<{ rooms: { id: string }[] }>(ben.token, 'GET', `/servers/${enc(server.id)}`);
  const roomId = detail.rooms[0].id;
  return {
    serverId: server.id,
    roomId,
    roomUrl: `/servers/${enc(server.id)}/${enc(roomId)}`,
    messagesPath: `/servers/${enc(server.id)}/rooms/${enc(roomId)}/messages`
  };
}

// The ids of the rows in the page, top to bottom; a row twice fails at once.
async function rowIds(page: Page): Promise<string[]> {
  const ids = await page.$$eval('[role="log"] [data-row-id]', (els) => els.map((e) => (e as HTMLElement).dataset.rowId!));
  expect(new Set(ids).size, 'a message shown twice').toBe(ids.length);
  return ids;
}

// Scrolls the log up until the history's beginning shows, gathering every row seen on the way
// (the log holds a bounded window of rows that moves back). Answers them top to bottom.
async function readBackToTheBeginning(page: Page, beginText: string): Promise<string[]> {
  let seen = await rowIds(page);
  const log = page.getByRole('log');
  for (let step = 0; step < 200; step++) {
    if (await page.getByText(beginText).isVisible()) return seen;
    const top = seen[0];
    // Scrolled to the top (again at each look, as a reader keeps scrolling) until the window
    // moves or the beginning shows.
    await expect
      .poll(
        async () => {
          if (await page.getByText(beginText).isVisible()) return true;
          // Looked at and scrolled in one step: a window that moved between the two would be
          // moved once more, and the rows in between never looked at.
          return log.evaluate((el, top) => {
            if ((el.querySelector('[data-row-id]') as HTMLElement | null)?.dataset.rowId !== top) return true;
            el.scrollTop = 0;
            return false;
          }, top);
        },
        { timeout: LONG_MS }
      )
      .toBe(true);
    const now = await rowIds(page);
    // The new window overlaps the rows seen before: put what came into view in front.
    const overlap = now.indexOf(top);
    expect(overlap, 'the window skipped rows').toBeGreaterThanOrEqual(0);
    seen = [...now.slice(0, overlap), ...seen];
    expect(now.slice(overlap), 'rows changed order').toEqual(seen.slice(overlap, overlap + now.length - overlap));
  }
  throw new Error('the beginning of the history never showed');
}

describe('a burst of messages', () => {
  it('reaches the other person live and from history, every message once and in order', async () => {
    const room = await sharedRoom('Burst');
    await navigateInApp(ben.page, room.roomUrl);
    await navigateInApp(dmitri.page, room.roomUrl);
    await dmitri.page.getByText('No messages yet. Say something!').waitFor();

    // 300 posts, 25 at a time in flight: several land in the same millisecond.
    const posted: Msg[] = [];
    for (let i = 0; i < 300; i += 25) {
      const batch = Array.from({ length: 25 }, (_, j) =>
        api<Msg>(ben.token, 'POST', room.messagesPath, { content: `burst ${String(i + j).padStart(3, '0')}` })
      );
      posted.push(...(await Promise.all(batch)));
    }
    // The order the backend gives them: creation time, then id.
    posted.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : 1));
    const expected = posted.map((m) => m.id);
    const sameMs = posted.filter((m, i) => i > 0 && posted[i - 1].createdAt === m.createdAt).length;
    console.info(`burst: ${sameMs} of 300 messages share their millisecond with the one before`);

    // Live: the newest at the end; reading back goes through the 300 held.
    const last = posted[posted.length - 1];
    await dmitri.page.locator(`[data-row-id="${last.id}"]`).waitFor();
    expect(await readBackToTheBeginning(dmitri.page, "This is the beginning of this room's history.")).toEqual(expected);

    // From history: a fresh load holds the newest page, older pages come in while reading back.
    await navigateInApp(dmitri.page, '/friends');
    await navigateInApp(dmitri.page, room.roomUrl);
    await dmitri.page.locator(`[data-row-id="${last.id}"]`).waitFor();
    expect(await readBackToTheBeginning(dmitri.page, "This is the beginning of this room's history.")).toEqual(expected);
  });
});

describe('a busy room', () => {
  it('keeps the rows on screen where they were when the reader leaves the end', async () => {
    const room = await sharedRoom('Tall and short');
    await navigateInApp(dmitri.page, room.roomUrl);
    await dmitri.page.getByText('No messages yet. Say something!').waitFor();
    // Rows of different heights: while following the end, rows out of sight have a guessed
    // height until they are laid out.
    let last: Msg | undefined;
    for (let i = 0; i < 120; i++) {
      const content = i % 3 === 0 ? `tall ${i}\n${'and on\n'.repeat(5)}end` : `short ${i}`;
      last = await api<Msg>(ben.token, 'POST', room.messagesPath, { content });
    }
    const page = dmitri.page;
    await page.locator(`[data-row-id="${last!.id}"]`).waitFor();
    const log = page.getByRole('log');
    await expect.poll(() => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight), { timeout: LONG_MS }).toBeLessThan(2);

    // The reader scrolls up: the row in the middle of the log stays where it was once the log
    // has stopped following.
    const spot = await log.evaluate((el) => {
      el.scrollTop -= 400;
      const box = el.getBoundingClientRect();
      const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)!.closest('[data-row-id]') as HTMLElement;
      return { id: row.dataset.rowId!, top: row.getBoundingClientRect().top };
    });
    await expect.poll(() => log.evaluate((el) => el.classList.contains('follow')), { timeout: LONG_MS }).toBe(false);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const top = await page.locator(`[data-row-id="${spot.id}"]`).evaluate((el) => el.getBoundingClientRect().top);
    expect(Math.abs(top - spot.top)).toBeLessThan(2);
  });

  it('shows its whole end when tall rows come in within one frame', async () => {
    const room = await sharedRoom('Tall at once');
    await navigateInApp(dmitri.page, room.roomUrl);
    await dmitri.page.getByText('No messages yet. Say something!').waitFor();
    for (let i = 0; i < 30; i++) await api<Msg>(ben.token, 'POST', room.messagesPath, { content: `short ${i}` });
    const page = dmitri.page;
    const log = page.getByRole('log');
    const fromEnd = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await expect.poll(fromEnd, { timeout: LONG_MS }).toBeLessThan(2);
    // The page is kept busy while tall messages arrive, so that their rows come in together and
    // are first laid out at a guessed height, out of sight below the end.
    await page.evaluate(() => {
      setTimeout(() => {
        const until = performance.now() + 1500;
        while (performance.now() < until);
      }, 100);
    });
    await new Promise((r) => setTimeout(r, 200));
    const tall = (i: number) => `tall ${i}\n${'and on\n'.repeat(8)}end`;
    const batch = await Promise.all([0, 1, 2].map((i) => api<Msg>(ben.token, 'POST', room.messagesPath, { content: tall(i) })));
    for (const m of batch) await page.locator(`[data-row-id="${m.id}"]`).waitFor({ timeout: LONG_MS });
    await expect.poll(fromEnd, { timeout: LONG_MS }).toBeLessThan(2);
  });

  it('keeps its rows within the window through 5,000 live messages and still reads back past what it let go', async () => {
    const room = await sharedRoom('Busy');
    await navigateInApp(dmitri.page, room.roomUrl);
    await dmitri.page.getByText('No messages yet. Say something!').waitFor();

    // The window: 60 rows back in the history, fewer than 90 while following the end.
    const MAX_ROWS = 89;
    const posted: Msg[] = [];
    let most = 0;
    for (let i = 0; i < 5000; i += 25) {
      const batch = Array.from({ length: 25 }, (_, j) =>
        api<Msg>(ben.token, 'POST', room.messagesPath, { content: `busy ${String(i + j).padStart(4, '0')}` })
      );
      posted.push(...(await Promise.all(batch)));
      if (i % 500 === 0) most = Math.max(most, (await rowIds(dmitri.page)).length);
    }
    posted.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : 1));
    const expected = posted.map((m) => m.id);
    await dmitri.page.locator(`[data-row-id="${expected.at(-1)}"]`).waitFor({ timeout: 60_000 });
    most = Math.max(most, (await rowIds(dmitri.page)).length);
    expect(most).toBeLessThanOrEqual(MAX_ROWS);
    expect(await dmitri.page.locator('article').count()).toBeLessThanOrEqual(MAX_ROWS);

    // Reading back 1,200 rows goes past the oldest message the room still held: the older
    // ones load again, each once and in order.
    let seen = await rowIds(dmitri.page);
    const log = dmitri.page.getByRole('log');
    while (seen.length < 1200) {
      const top = seen[0];
      await log.evaluate((el) => {
        el.scrollTop = 0;
      });
      await expect.poll(async () => (await rowIds(dmitri.page))[0] !== top, { timeout: 30_000 }).toBe(true);
      const now = await rowIds(dmitri.page);
      expect(now.length).toBeLessThanOrEqual(MAX_ROWS);
      const overlap = now.indexOf(top);
      expect(overlap, 'the window skipped rows').toBeGreaterThan(0);
      seen = [...now.slice(0, overlap), ...seen];
    }
    expect(seen).toEqual(expected.slice(expected.length - seen.length));
  }, 600_000);
});

describe('a lost connection', () => {
  it('brings back everything posted while it was down, once each, by resuming where it left off', async () => {
    const room = await sharedRoom('Reconnect');
    const conv = await api<{ id: string }>(ben.token, 'POST', '/dms', { userId: DMITRI });
    const page = dmitri.page;
    await navigateInApp(page, room.roomUrl);
    await page.getByText('No messages yet. Say something!').waitFor();
    const logs: string[] = [];
    page.on('console', (m) => logs.push(m.text()));

    // New gateway sockets are held back while the test says so; the URLs they ask for are kept.
    let holding = true;
    const asked: string[] = [];
    await page.routeWebSocket(/\/ws\?/, (ws) => {
      asked.push(ws.url());
      if (holding) ws.close({ code: 1011, reason: 'held back by the test' });
      else ws.connectToServer();
    });

    // The backend restarts; while Dmitri is away Ben posts 50 messages and a direct message.
    await backend.stop();
    await backend.restart();
    const posted: string[] = [];
    for (let i = 0; i < 50; i++)
      posted.push((await api<Msg>(ben.token, 'POST', room.messagesPath, { content: `while away ${i}` })).id);
    const dm = await api<Msg>(ben.token, 'POST', `/dms/${enc(conv.id)}/messages`, { content: 'did you see that?' });

    // Back: the next attempt (made at once when the window shows again) resumes.
    holding = false;
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.locator(`[data-row-id="${posted[49]}"]`).waitFor({ timeout: 30_000 });
    const shown = await rowIds(page);
    // On failure: which of the posts are shown, and what the gateway did.
    const story = JSON.stringify({ shown: shown.map((id) => posted.indexOf(id)), asked, logs: logs.filter((l) => l.includes('[Juv WS]')).slice(-60) });
    expect(shown, story).toEqual(posted);
    expect(asked.at(-1)).toMatch(/&resume=\d+$/);
    expect(logs.filter((l) => l.includes('could not resume'))).toEqual([]);
    await page.getByTestId('server-rail').getByRole('button', { name: 'Messages (1 unread)' }).waitFor();
    await navigateInApp(page, `/dms/${enc(conv.id)}`);
    await page.locator(`[data-row-id="${dm.id}"]`).waitFor();
    expect(await page.getByRole('log').getByText('did you see that?').count()).toBe(1);
  });
});
