// Adds up the results of the suites that scripts/test ran and prints "N passed, N failed".
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
let passed = 0;
let failed = 0;
let skipped = 0;
for (const name of fs.readdirSync(dir)) {
  const file = path.join(dir, name);
  const text = fs.readFileSync(file, 'utf8');
  if (name.endsWith('.json')) {
    const r = JSON.parse(text);
    passed += r.numPassedTests ?? 0;
    failed += r.numFailedTests ?? 0;
    skipped += (r.numPendingTests ?? 0) + (r.numTodoTests ?? 0);
  } else if (name.endsWith('.xml')) {
    const suite = text.match(/<testsuite\b[^>]*>/);
    if (suite) {
      const attr = (a) => Number((suite[0].match(new RegExp(`\\b${a}="(\\d+)"`)) ?? [])[1] ?? 0);
      const total = attr('tests');
      const bad = attr('failures') + attr('errors');
      const skip = attr('skipped') + attr('disabled');
      passed += total - bad - skip;
      failed += bad;
      skipped += skip;
    }
  }
}
console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
