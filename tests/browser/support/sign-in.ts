// Signs a seeded user in, in a browser context of its own, the way the desktop program does:
// "Continue with Discord", the demo picker's form for the page the app opened, then the callback
// deep link delivered to the interface.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { answerVoiceCommands, emitHostEvent, hostCalls, installHost, type HostCall, type HostOptions } from './host-standin';
import { authorizeCallback, signInSession } from '../../support/api';

export interface AppPage {
  context: BrowserContext;
  page: Page;
  // Texts of the page's alert dialogs (dismissed).
  alerts: string[];
}

export interface SignedIn extends AppPage {
  // An access token of the user's (of a session of its own, beside the page's).
  token: string;
}

export interface AppPageOptions {
  viewport?: { width: number; height: number };
  // 2 draws the page at twice the size: the layout of a 200 % zoom.
  deviceScaleFactor?: number;
  reducedMotion?: 'reduce' | 'no-preference';
  // What the host stand-in answers (audio devices, version, update).
  host?: HostOptions;
}

type BackendAddress = { url: string; anonKey: string };

// A new browser context with the host stand-in and the native voice commands installed, pointed
// at `backend`; nothing is loaded yet.
export async function openAppPage(browser: Browser, backend: BackendAddress, options: AppPageOptions = {}): Promise<AppPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 800 },
    deviceScaleFactor: options.deviceScaleFactor,
    reducedMotion: options.reducedMotion
  });
  const page = await context.newPage();
  const alerts: string[] = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    void d.dismiss();
  });
  await installHost(page, options.host ?? {}, { apiBaseUrl: backend.url, supabaseUrl: backend.url, supabaseAnonKey: backend.anonKey });
  await page.addInitScript(answerVoiceCommands);
  return { context, page, alerts };
}

// Loads the interface on `page`, signs `userId` in through the picker and the callback deep link
// and waits until home has opened the first server's remembered or first room. Returns an access
// token of the user's (of a session of its own).
export async function signInOnPage(page: Page, backend: BackendAddress, webUrl: string, userId: string): Promise<string> {
  await page.goto(webUrl + '/');
  await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
  await signInThroughPage(page, { user_id: userId });
  await page.getByTestId('server-rail').waitFor();
  await page.waitForURL(/\/servers\/[^/]+\/[^/]+$/);
  return (await signInSession(backend.url, backend.anonKey, { user_id: userId })).access_token;
}

// Signs the page in as a person would: clicks "Continue with Discord" on the sign-in screen,
// picks `choice` ({ user_id } or { name }) on the demo picker the app opened, and hands the
// callback back through the deep link. Answers the callback URL.
export async function signInThroughPage(page: Page, choice: Record<string, string>): Promise<string> {
  const before = (await hostCalls(page, 'plugin:opener|open_url')).length;
  await page.getByRole('button', { name: 'Continue with Discord' }).click();
  let opened: HostCall[] = [];
  for (let i = 0; i < 200 && opened.length <= before; i++) {
    opened = await hostCalls(page, 'plugin:opener|open_url');
    if (opened.length <= before) await page.waitForTimeout(100);
  }
  if (opened.length <= before) throw new Error('the app opened no sign-in page');
  const callback = await authorizeCallback(String((opened.at(-1)!.args as { url: string }).url), choice);
  await emitHostEvent(page, 'deep-link://new-url', [callback]);
  return callback;
}

// `backend` serves the REST API and the sign-in service; `webUrl` the built interface.
export async function signInAs(browser: Browser, backend: BackendAddress, webUrl: string, userId: string): Promise<SignedIn> {
  const app = await openAppPage(browser, backend);
  const token = await signInOnPage(app.page, backend, webUrl, userId);
  return { ...app, token };
}
