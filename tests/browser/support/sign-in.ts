// Signs a seeded user in, in a browser context of its own, the way the desktop program does:
// the provider page's form, then the callback deep link delivered to the interface.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { answerVoiceCommands, emitHostEvent, installHost, type HostOptions } from './host-standin';
import { authorizeCallback } from '../../support/api';

export interface AppPage {
  context: BrowserContext;
  page: Page;
  // Texts of the page's alert dialogs (dismissed).
  alerts: string[];
}

export interface SignedIn extends AppPage {
  // The session's access token, as the callback carried it.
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

// Loads the interface on `page`, signs `userId` in through the callback deep link and waits
// until home has opened the first server's remembered or first room. Returns the access token.
export async function signInOnPage(page: Page, backend: BackendAddress, webUrl: string, userId: string): Promise<string> {
  await page.goto(webUrl + '/');
  await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
  const callback = await authorizeCallback(`${backend.url}/auth/v1/authorize`, { user_id: userId });
  await emitHostEvent(page, 'deep-link://new-url', [callback]);
  await page.getByTestId('server-rail').waitFor();
  await page.waitForURL(/\/servers\/[^/]+\/[^/]+$/);
  return new URLSearchParams(new URL(callback).hash.slice(1)).get('access_token')!;
}

// `backend` serves the REST API and the sign-in service; `webUrl` the built interface.
export async function signInAs(browser: Browser, backend: BackendAddress, webUrl: string, userId: string): Promise<SignedIn> {
  const app = await openAppPage(browser, backend);
  const token = await signInOnPage(app.page, backend, webUrl, userId);
  return { ...app, token };
}
