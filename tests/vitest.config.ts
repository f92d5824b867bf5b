import { defineConfig } from 'vitest/config';
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '..');
const settings = {
  ...JSON.parse(fs.readFileSync(path.join(root, 'config/build-settings.json'), 'utf8')),
  version: JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version
};

// Integration, browser and end-to-end tests: plain Node, one file at a time (each starts the
// services it needs on free loopback ports). Interface modules imported here see the same
// compiled-in settings as the bundle; tests point them at their own backend through
// globalThis.__JUV_SETTINGS__.
export default defineConfig({
  define: { __JUV_BUILD_SETTINGS__: JSON.stringify(settings) },
  resolve: {
    alias: {
      $core: path.join(root, 'ui/core'),
      $stores: path.join(root, 'ui/stores'),
      $components: path.join(root, 'ui/components')
    }
  },
  test: {
    root,
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000
  }
});
