import type { Page } from 'playwright-core';

// Client-side navigation, as a click on a link inside the app would do it (no page load).
export async function navigateInApp(page: Page, url: string): Promise<void> {
  await page.evaluate((u) => {
    const a = document.createElement('a');
    a.href = u;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }, url);
  await page.waitForURL('**' + url, { waitUntil: 'commit' });
}
