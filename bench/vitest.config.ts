import { defineConfig } from 'vitest/config';
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '..');
const settings = {
  ...JSON.parse(fs.readFileSync(path.join(root, 'config/build-settings.json'), 'utf8')),
  version: JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).version
};

// Interface benchmarks in plain Node: each file prints "name: value unit" lines.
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
    include: ['bench/**/*.bench.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 300_000,
    silent: false
  }
});
