// Signs a seeded user in, in a browser context of its own, the way the desktop program does:
// the provider page's form, then the callback deep link delivered to the interface.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { answerVoiceCommands, emitHostEvent, installHost } from './host-standin';
import { authorizeCallback } from '../../support/api';

export interface SignedIn {
  context: BrowserContext;
  page: Page;
  // The session's access token, as the callback carried it.
  token: string;
  // Texts of the page's alert dialogs (dismissed).
  alerts: string[];
}

// `backendUrl` serves the REST API and the sign-in service; `webUrl` the built interface. Waits
// until home has opened the first server's remembered or first room.
export async function signInAs(
  browser: Browser,
  backend: { url: string; anonKey: string },
  webUrl: string,
  userId: string
): Promise<SignedIn> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const alerts: string[] = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    void d.dismiss();
  });
  await installHost(page, {}, { apiBaseUrl: backend.url, supabaseUrl: backend.url, supabaseAnonKey: backend.anonKey });
  await page.addInitScript(answerVoiceCommands);
  await page.goto(webUrl + '/');
  await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
  const callback = await authorizeCallback(`${backend.url}/auth/v1/authorize`, { user_id: userId });
  await emitHostEvent(page, 'deep-link://new-url', [callback]);
  await page.getByTestId('server-rail').waitFor();
  await page.waitForURL(/\/servers\/[^/]+\/[^/]+$/);
  const token = new URLSearchParams(new URL(callback).hash.slice(1)).get('access_token')!;
  return { context, page, token, alerts };
}
