// Every picture drawn with a `srcset` has the smallest of its candidates as its `src`: the web
// view starts loading the `src` as soon as the element exists, before the page sets the
// `srcset`, so a large `src` was fetched for nothing every time the picture was drawn.
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import * as brand from './brand';

const UI = path.resolve(import.meta.dirname, '../..');
const constants = brand as Record<string, unknown>;

function svelteFiles(dir: string, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) svelteFiles(full, out);
    else if (entry.name.endsWith('.svelte')) out.push(full);
  }
  return out;
}

// An attribute's value: a quoted text, or a constant of the brand module named in braces.
function attribute(tag: string, name: string): string | undefined {
  const m = new RegExp(`\\s${name}=(?:"([^"]*)"|\\{(\\w+)\\})`).exec(tag);
  if (!m) return undefined;
  return m[1] ?? (typeof constants[m[2]] === 'string' ? (constants[m[2]] as string) : `{${m[2]}}`);
}

describe('pictures with a srcset', () => {
  const tags = ['components', 'routes'].flatMap((dir) =>
    svelteFiles(path.join(UI, dir)).flatMap((file) =>
      [...fs.readFileSync(file, 'utf8').matchAll(/<img\b[^>]*>/g)]
        .map((m) => ({ file: path.relative(UI, file), tag: m[0] }))
        .filter(({ tag }) => /\ssrcset=/.test(tag))
    )
  );

  it('are found', () => {
    expect(tags.length).toBeGreaterThan(0);
  });

  it('load the smallest candidate as their src', () => {
    for (const { file, tag } of tags) {
      const candidates = (attribute(tag, 'srcset') ?? '')
        .split(',')
        .map((c) => c.trim().split(/\s+/))
        .map(([url, width]) => ({ url, width: parseFloat(width) }));
      const smallest = candidates.reduce((a, b) => (b.width < a.width ? b : a));
      expect(attribute(tag, 'src'), `${file}: ${tag}`).toBe(smallest.url);
    }
  });
});
