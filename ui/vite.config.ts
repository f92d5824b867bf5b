import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';
import fs from 'node:fs';
import path from 'node:path';

// Build settings: config/build-settings.json, overridden key by key by the optional,
// machine-local config/build-settings.local.json (written by the scripts for the local backend).
function buildSettings(): Record<string, unknown> {
  const dir = path.resolve(import.meta.dirname, '../config');
  const read = (name: string) => {
    const file = path.join(dir, name);
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  };
  const pkg = JSON.parse(fs.readFileSync(path.resolve(import.meta.dirname, '../package.json'), 'utf8'));
  return { ...read('build-settings.json'), ...read('build-settings.local.json'), version: pkg.version };
}

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  define: {
    __JUV_BUILD_SETTINGS__: JSON.stringify(buildSettings())
  },
  build: { target: 'es2022', reportCompressedSize: false },
  server: { port: 14200, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['**/*.test.ts'],
    exclude: ['node_modules/**', 'build/**', '.svelte-kit/**'],
    restoreMocks: true
  }
});
