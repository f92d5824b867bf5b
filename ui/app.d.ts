// Global declarations for the interface.
declare global {
  namespace App {}
  // Build settings injected by the bundler (see vite.config.ts).
  const __JUV_BUILD_SETTINGS__: import('./core/settings').Settings;
}
export {};
