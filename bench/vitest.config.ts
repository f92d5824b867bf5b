import { defineConfig } from 'vitest/config';
import tests from '../tests/vitest.config';

// Benchmarks run in plain Node like the integration tests (same settings and aliases); each file
// prints "name: value unit" lines.
export default defineConfig({
  ...tests,
  test: {
    ...tests.test,
    include: ['bench/**/*.bench.test.ts'],
    testTimeout: 300_000,
    silent: false
  }
});
