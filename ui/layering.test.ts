// The interface's import graph: no module takes part in an import circle, and the layers only
// import downwards: core (talks to the backend and the host) <- stores (state and its changes)
// <- components <- routes. Type-only imports count too.
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

const UI = import.meta.dirname;
const LAYERS = ['core', 'stores', 'components', 'routes'];
const ALIASES: Record<string, string> = { $core: 'core', $stores: 'stores', $components: 'components' };
const SKIP = new Set(['node_modules', 'build', '.svelte-kit', 'static']);
const IMPORT_RE = [
  /^\s*import\s+(?:type\s+)?(?:[\w*{}\s,$]+?\s+from\s+)?['"]([^'"]+)['"]/gm,
  /^\s*export\s+(?:type\s+)?(?:\*(?:\s+as\s+\w+)?|\{[^}]*\})\s+from\s+['"]([^'"]+)['"]/gm,
  /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g
];

const isTest = (file: string) => /\.test\.ts$/.test(file);

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (SKIP.has(entry.name)) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(full, out);
    else if (/\.(ts|js|svelte|css)$/.test(entry.name)) out.push(path.relative(UI, full));
  }
  return out;
}

// The ui-relative file an import names, or null for a package or a framework module.
function resolve(from: string, imported: string, known: Set<string>): string | null {
  let base: string;
  if (imported.startsWith('.')) base = path.join(path.dirname(from), imported);
  else {
    const alias = Object.keys(ALIASES).find((a) => imported === a || imported.startsWith(a + '/'));
    if (!alias) return null;
    base = ALIASES[alias] + imported.slice(alias.length);
  }
  for (const candidate of [base, base + '.ts', base + '.js', base + '/index.ts']) {
    if (known.has(path.normalize(candidate))) return path.normalize(candidate);
  }
  throw new Error(`${from}: cannot resolve import "${imported}"`);
}

function importGraph(files: string[]): Map<string, string[]> {
  const known = new Set(files);
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text = fs.readFileSync(path.join(UI, file), 'utf8');
    const deps = new Set<string>();
    for (const re of IMPORT_RE) {
      for (const m of text.matchAll(re)) {
        const target = resolve(file, m[1], known);
        if (target) deps.add(target);
      }
    }
    graph.set(file, [...deps]);
  }
  return graph;
}

// Strongly connected components with more than one module, or a module importing itself.
function importCycles(graph: Map<string, string[]>): string[][] {
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const cycles: string[][] = [];
  let next = 0;
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next++;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) === index.get(v)) {
      const scc: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        scc.push(w);
      } while (w !== v);
      if (scc.length > 1 || (graph.get(v) ?? []).includes(v)) cycles.push(scc.sort());
    }
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return cycles;
}

const layerOf = (file: string) => LAYERS.indexOf(file.split(path.sep)[0]);

describe('import graph of the interface', () => {
  const graph = importGraph(sourceFiles(UI));

  it('has no import circle', () => {
    expect(importCycles(graph)).toEqual([]);
  });

  it('imports only downwards: core never imports stores, stores never components or routes', () => {
    const upward: string[] = [];
    for (const [file, deps] of graph) {
      const own = layerOf(file);
      if (own < 0) continue;
      for (const dep of deps) {
        const theirs = layerOf(dep);
        // Tests may reach up to build their fixtures, except in core.
        if (theirs > own && (!isTest(file) || own === 0)) upward.push(`${file} -> ${dep}`);
      }
    }
    expect(upward).toEqual([]);
  });

  it('finds circles and upward imports (the check itself)', () => {
    const g = new Map([
      ['core/a.ts', ['core/b.ts']],
      ['core/b.ts', ['core/a.ts']],
      ['core/c.ts', ['core/c.ts']],
      ['core/d.ts', []]
    ]);
    expect(importCycles(g)).toEqual([['core/a.ts', 'core/b.ts'], ['core/c.ts']]);
    const files = ['core/x.ts', 'stores/y.ts'];
    expect(() => resolve('core/x.ts', '$stores/z', new Set(files))).toThrow('cannot resolve import "$stores/z"');
    expect(resolve('core/x.ts', '../stores/y', new Set(files))).toBe('stores/y.ts');
    expect(resolve('core/x.ts', 'svelte/store', new Set(files))).toBeNull();
  });
});
