// Contrast of the theme: every text colour against every surface it is drawn on reaches 4.5:1,
// every control boundary 3:1 (WCAG AA). Every colour token of theme.css must be placed in one of
// the tables below, so a new token cannot skip the check.
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

type Rgba = [number, number, number, number];

const css = fs.readFileSync(path.join(import.meta.dirname, 'theme.css'), 'utf8');
const root = css.slice(css.indexOf(':root'), css.indexOf('}', css.indexOf(':root')));

function parseColour(value: string): Rgba | null {
  const v = value.trim();
  const hex = /^#([0-9a-f]{6})$/i.exec(v);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)).concat(1) as Rgba;
  const rgba = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([\d.]+)\s*)?\)$/i.exec(v);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), rgba[4] === undefined ? 1 : Number(rgba[4])];
  return null;
}

const tokens = new Map<string, Rgba>();
for (const m of root.matchAll(/--([a-z-]+):\s*([^;]+);/g)) {
  const colour = parseColour(m[2]);
  if (colour) tokens.set(m[1], colour);
}

function token(name: string): Rgba {
  const c = tokens.get(name);
  if (!c) throw new Error(`no colour token --${name}`);
  return c;
}

// A see-through colour drawn over an opaque one.
function over(top: Rgba, base: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + base[i] * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const SURFACES = ['bg', 'surface', 'surface-elevated', 'surface-hover'];
// Tinted backgrounds (selected rows, banners, badges) over each surface they appear on.
const TINTS = ['accent-dim', 'danger-dim', 'success-dim', 'warning-dim'];
const backgrounds: [string, Rgba][] = [
  ...SURFACES.map((s): [string, Rgba] => [s, token(s)]),
  ...TINTS.flatMap((t) => SURFACES.map((s): [string, Rgba] => [`${t} over ${s}`, over(token(t), token(s))]))
];

const TEXT = ['text-primary', 'text-secondary', 'text-muted', 'accent', 'danger-text', 'success', 'warning'];
// Text on a solid fill of another token.
const ON_FILL: [string, string][] = [
  ['on-accent', 'accent'],
  ['on-danger', 'danger-strong']
];
// Boundaries and indicators a control is recognised by: field and switch borders, the focus
// ring and selected outlines, an invalid field's border.
const CONTROL = ['border-strong', 'accent', 'danger'];
// Colours no one has to read or find a control by: separators between rows and sections.
const DECORATIVE = ['border', 'border-subtle'];

describe('theme contrast', () => {
  it('places every colour token in a checked role', () => {
    const placed = new Set([
      ...SURFACES,
      ...TINTS,
      ...TEXT,
      ...ON_FILL.flat(),
      ...CONTROL,
      ...DECORATIVE
    ]);
    expect([...tokens.keys()].filter((t) => !placed.has(t))).toEqual([]);
  });

  it('reads text at 4.5:1 on every surface and tint', () => {
    const failures: string[] = [];
    for (const fg of TEXT) {
      for (const [name, bg] of backgrounds) {
        const ratio = contrast(token(fg), bg);
        if (ratio < 4.5) failures.push(`--${fg} on ${name}: ${ratio.toFixed(2)}`);
      }
    }
    for (const [fg, fill] of ON_FILL) {
      const ratio = contrast(token(fg), token(fill));
      if (ratio < 4.5) failures.push(`--${fg} on --${fill}: ${ratio.toFixed(2)}`);
    }
    expect(failures).toEqual([]);
  });

  it('shows control boundaries at 3:1 on every surface', () => {
    const failures: string[] = [];
    for (const fg of CONTROL) {
      for (const s of SURFACES) {
        const ratio = contrast(token(fg), token(s));
        if (ratio < 3) failures.push(`--${fg} on --${s}: ${ratio.toFixed(2)}`);
      }
    }
    expect(failures).toEqual([]);
  });

  it('measures known pairs as the WCAG formula does', () => {
    expect(contrast([255, 255, 255, 1], [0, 0, 0, 1])).toBeCloseTo(21, 5);
    expect(contrast([0x55, 0x55, 0x55, 1], [0x08, 0x08, 0x08, 1])).toBeCloseTo(2.69, 2);
  });
});
