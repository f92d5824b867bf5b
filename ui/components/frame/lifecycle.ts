// Start-up wiring of the frame that does not depend on rendering: deep links and the
// disconnect beacon.
import { deepLink } from '$core/shell';
import { getSettings } from '$core/settings';

export type CallbackHandler = (url: string) => Promise<boolean>;

// Tries the URLs in order and stops at the first one the handler accepts.
export async function handleDeepLinks(urls: string[], handle: CallbackHandler): Promise<void> {
  for (const url of urls) {
    try {
      if (await handle(url)) return;
    } catch (err) {
      console.error('Deep link handling failed:', err);
    }
  }
}

// Hands the URLs the program was started with, and every later delivery, to the handler.
// Resolves once the start-up URLs have been handled; the returned function unsubscribes.
export async function wireDeepLinks(handle: CallbackHandler): Promise<() => void> {
  try {
    const start = await deepLink.getCurrent();
    if (start && start.length > 0) await handleDeepLinks(start, handle);
  } catch {
    // Outside the desktop shell there are no deep links.
  }
  try {
    return await deepLink.onOpenUrl((urls) => void handleDeepLinks(urls ?? [], handle));
  } catch {
    return () => {};
  }
}

// Tells the backend the user has gone when the page goes away (window closed or reloaded):
// an empty POST without credentials, sent fire-and-forget.
export function registerBeacon(): () => void {
  let sent = false;
  const send = () => {
    if (sent) return;
    sent = true;
    const url = getSettings().apiBaseUrl + '/beacon/disconnect';
    try {
      if (!navigator.sendBeacon?.(url)) {
        void fetch(url, { method: 'POST', keepalive: true }).catch(() => {});
      }
    } catch {
      // Nothing to do while unloading.
    }
  };
  window.addEventListener('pagehide', send);
  window.addEventListener('beforeunload', send);
  return () => {
    window.removeEventListener('pagehide', send);
    window.removeEventListener('beforeunload', send);
  };
}

// The automatic update check runs once per process, the first time a user is present.
let updateCheckDone = false;

export function checkForUpdateOnce(check: () => Promise<void>): void {
  if (updateCheckDone) return;
  updateCheckDone = true;
  void check().catch(() => {});
}

// Forgets that the check ran (for tests that start the frame afresh).
export function resetUpdateCheckOnce(): void {
  updateCheckDone = false;
}
