import { describe, it, expect, vi } from 'vitest';
import { render, screen, fireEvent } from '@testing-library/svelte';
import { tick } from 'svelte';
import MessageContent from './MessageContent.svelte';
import EmojiAutocomplete from './EmojiAutocomplete.svelte';
import TypingIndicator from './TypingIndicator.svelte';

describe('MessageContent', () => {
  it('draws known lower-case shortcodes as icons and leaves the rest as text', () => {
    const { container } = render(MessageContent, { content: 'gg :gg: :GG: :nope: <b>x</b>' });
    const icons = container.querySelectorAll('svg');
    expect(icons).toHaveLength(1);
    expect(icons[0].querySelector('title')?.textContent).toBe('Good game');
    // The icon's accessible title is its label; everything else is the literal text.
    expect(container.textContent).toBe('gg Good game :GG: :nope: <b>x</b>');
    expect(container.querySelector('b')).toBeNull();
  });

  it('makes http(s) addresses links for the shell to open and mentions a highlighted name, all as text', () => {
    const ann = '00000000-0000-4000-8000-00000000000a';
    const { container } = render(MessageContent, {
      content: `<@${ann}> <@00000000-0000-4000-8000-00000000dead> look https://x.test/<b>?q=1 :fire: javascript:alert(1)`,
      mentionName: (id: string) => (id === ann ? 'Ann <i>' : null),
      me: ann
    });
    const links = container.querySelectorAll('a');
    expect(links).toHaveLength(1);
    expect(links[0].getAttribute('href')).toBe('https://x.test/');
    expect(links[0].getAttribute('target')).toBe('_blank');
    const mentions = [...container.querySelectorAll('.mention')].map((m) => [m.textContent, m.classList.contains('me')]);
    expect(mentions).toEqual([['@Ann <i>', true], ['@unknown-user', false]]);
    expect(container.querySelector('b, i')).toBeNull();
    expect(container.textContent).toBe('@Ann <i> @unknown-user look https://x.test/<b>?q=1 Fire javascript:alert(1)');
  });

  it('draws the text again when it changes (an edit), leaving nothing of the old one', async () => {
    const { container, rerender } = render(MessageContent, { content: ':fire: https://x.test/a' });
    await rerender({ content: 'plain now' });
    expect(container.textContent).toBe('plain now');
    expect(container.querySelector('svg, a')).toBeNull();
    await rerender({ content: 'gg :gg:' });
    expect(container.querySelectorAll('svg')).toHaveLength(1);
    expect(container.textContent).toBe('gg Good game');
  });
});

describe('EmojiAutocomplete', () => {
  function setup(query: string, visible = true) {
    const onselect = vi.fn();
    const onclose = vi.fn();
    const r = render(EmojiAutocomplete, { query, visible, listId: 'emoji', onselect, onclose });
    const key = (k: string) => {
      const e = new KeyboardEvent('keydown', { key: k, cancelable: true });
      return { used: (r.component as unknown as { handleKey(e: KeyboardEvent): boolean }).handleKey(e), e };
    };
    return { ...r, onselect, onclose, key };
  }
  const highlighted = () => screen.getByRole('option', { selected: true }).textContent;

  it('wraps the highlight both ways and chooses with Enter or Tab', async () => {
    const { key, onselect } = setup('sun');
    const rows = screen.getAllByRole('option');
    expect(rows.length).toBeGreaterThan(0);
    const n = rows.length;
    for (let i = 0; i < n; i++) key('ArrowDown');
    await tick();
    expect(highlighted()).toContain(rows[0].textContent);
    key('ArrowUp');
    await tick();
    expect(highlighted()).toContain(rows[n - 1].textContent);
    expect(key('Tab').used).toBe(true);
    expect(onselect).toHaveBeenLastCalledWith(expect.stringMatching(/^:.+:$/));
  });

  it('with three rows, Down three times returns to the first; Up from the first reaches the third', async () => {
    const { key } = setup('th');
    const rows = screen.getAllByRole('option');
    expect(rows).toHaveLength(3);
    key('ArrowDown');
    key('ArrowDown');
    key('ArrowDown');
    await tick();
    expect(highlighted()).toBe(rows[0].textContent);
    key('ArrowUp');
    await tick();
    expect(highlighted()).toBe(rows[2].textContent);
  });

  it('uses no key while hidden or without suggestions, and Escape closes', () => {
    const hidden = setup('fi', false);
    expect(hidden.key('Enter').used).toBe(false);
    expect(hidden.key('Tab').used).toBe(false);
    hidden.unmount();
    const none = setup('zzzz');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(none.key('Enter').used).toBe(false);
    none.unmount();
    const shown = setup('fi');
    const esc = shown.key('Escape');
    expect(esc.used).toBe(true);
    expect(esc.e.defaultPrevented).toBe(true);
    expect(shown.onclose).toHaveBeenCalled();
  });

  it('shows at most eight rows and a mouse press chooses a row', async () => {
    const { onselect } = setup('e');
    const rows = screen.getAllByRole('option');
    expect(rows).toHaveLength(8);
    await fireEvent.mouseDown(rows[2]);
    expect(onselect).toHaveBeenCalledWith(rows[2].querySelector('.code')?.textContent);
  });

  it('returns the highlight to the first row when the query changes', async () => {
    const { key, rerender } = setup('s');
    key('ArrowDown');
    key('ArrowDown');
    await rerender({ query: 'st' });
    expect(highlighted()).toBe(screen.getAllByRole('option')[0].textContent);
  });
});

describe('TypingIndicator', () => {
  it.each([
    [['Ana'], 'Ana is typing'],
    [['Ana', 'Bo'], 'Ana and Bo are typing'],
    [['Ana', 'Bo', 'Cy'], 'Several people are typing']
  ])('%j reads "%s"', (typers, text) => {
    render(TypingIndicator, { typers });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows nothing, not even the dots, for nobody, but keeps its live region for the next sentence', async () => {
    const { rerender } = render(TypingIndicator, { typers: [] });
    const region = screen.getByRole('status');
    expect(region.getAttribute('aria-live')).toBe('polite');
    expect(region.textContent?.trim()).toBe('');
    expect(region.querySelector('.dots')).toBeNull();
    await rerender({ typers: ['Ana'] });
    // The same element announces the sentence: a region created with its text is not read out.
    expect(screen.getByRole('status')).toBe(region);
    expect(region.textContent).toContain('Ana is typing');
  });
});
