// Shared helpers for browser tests: serve the built interface, drive Debian's Chromium, and
// stand in for the desktop host inside the page.
export * from './static-server';
export * from './chromium';
export * from './host-standin';
export * from './navigation';
export * from './sign-in';
