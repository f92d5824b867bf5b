import { describe, it, expect, vi } from 'vitest';
import { render, screen, fireEvent, cleanup } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import Composer from './Composer.svelte';
import { ApiError } from '$core/api';

function setup(onsend = vi.fn(async (_text: string) => {})) {
  let t = 1_000_000;
  const calls: string[] = [];
  render(Composer, {
    placeholder: 'Message...',
    label: 'Message general',
    onsend,
    ontyping: () => calls.push('typing'),
    ontypingstop: () => calls.push('stop'),
    now: () => t
  });
  const field = screen.getByPlaceholderText('Message...') as HTMLTextAreaElement;
  return { field, calls, onsend, advance: (ms: number) => (t += ms), user: userEvent.setup() };
}

describe('Composer', () => {
  it('signals typing at most every 3000 ms, stops on blur, and signals again at once after', async () => {
    const { field, calls, advance, user } = setup();
    await user.click(field);
    await user.keyboard('ab');
    advance(2999);
    await user.keyboard('c');
    advance(1);
    await user.keyboard('d');
    await fireEvent.blur(field);
    await user.click(field);
    await user.keyboard('e');
    expect(calls).toEqual(['typing', 'typing', 'stop', 'typing']);
  });

  it('Enter picks the highlighted emoji instead of sending; the next Enter sends with one pair of colons', async () => {
    const { field, onsend, calls, user } = setup();
    await user.click(field);
    await user.keyboard('nice :fi');
    expect(screen.getByRole('listbox', { name: 'Emoji suggestions' })).toBeTruthy();
    await user.keyboard('{Enter}');
    expect(field.value).toBe('nice :fire: ');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(onsend).not.toHaveBeenCalled();
    await user.keyboard('{Enter}');
    expect(onsend).toHaveBeenCalledWith('nice :fire:');
    expect(field.value).toBe('');
    expect(calls.at(-1)).toBe('stop');
  });

  it('is the combobox of the suggestions: expanded while they show, the highlighted one as its active option', async () => {
    const { field, user } = setup();
    const combo = screen.getByRole('combobox', { name: 'Message general' });
    expect(combo).toBe(field);
    expect(combo.getAttribute('aria-expanded')).toBe('false');
    await user.click(field);
    await user.keyboard(':s');
    const list = screen.getByRole('listbox', { name: 'Emoji suggestions' });
    expect(combo.getAttribute('aria-expanded')).toBe('true');
    expect(combo.getAttribute('aria-controls')).toBe(list.id);
    const options = screen.getAllByRole('option');
    expect(combo.getAttribute('aria-activedescendant')).toBe(options[0].id);
    await user.keyboard('{ArrowDown}');
    expect(combo.getAttribute('aria-activedescendant')).toBe(options[1].id);
    expect(options[1].getAttribute('aria-selected')).toBe('true');
    await user.keyboard('{Escape}');
    expect(combo.getAttribute('aria-expanded')).toBe('false');
    expect(combo.hasAttribute('aria-activedescendant')).toBe(false);
  });

  it('a space after the query hides the suggestions; Shift+Enter breaks the line and counts as typing', async () => {
    const { field, onsend, calls, user } = setup();
    await user.click(field);
    await user.keyboard(':fi ');
    expect(screen.queryByRole('listbox')).toBeNull();
    await user.keyboard('{Shift>}{Enter}{/Shift}');
    expect(field.value).toBe(':fi \n');
    expect(onsend).not.toHaveBeenCalled();
    expect(calls).toEqual(['typing']);
  });

  it('sends only non-blank text, once, and a failed send puts the text back with a notice', async () => {
    let reject!: (e: Error) => void;
    const onsend = vi.fn(() => new Promise<void>((_, r) => (reject = r)));
    const { field, user } = setup(onsend);
    await user.click(field);
    await user.keyboard('   {Enter}');
    expect(onsend).not.toHaveBeenCalled();
    await user.keyboard('hello{Enter}');
    expect(onsend).toHaveBeenCalledTimes(1);
    expect(onsend).toHaveBeenCalledWith('hello');
    expect(field.disabled).toBe(true);
    expect(screen.getByRole('button', { name: '...' })).toBeTruthy();
    reject(new Error('offline'));
    await vi.waitFor(() => expect(field.disabled).toBe(false));
    expect(field.value).toBe('hello');
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole('alert').textContent).toBe('Message not sent. Press Enter to try again.');
    // Sent again, it goes; the notice leaves with the next send.
    onsend.mockImplementationOnce(async () => {});
    await user.keyboard('{Enter}');
    expect(onsend).toHaveBeenLastCalledWith('hello');
    await vi.waitFor(() => expect(field.value).toBe(''));
    expect(screen.queryByRole('alert')).toBeNull();
    await vi.waitFor(() => expect(document.activeElement).toBe(field));
  });

  it("shows the backend's own reason when it refuses the message, and keeps the text", async () => {
    const cases: [Error, string][] = [
      [new ApiError('You cannot message this user', 403), 'You cannot message this user'],
      [new ApiError('You are not a member of this server', 403), 'You are not a member of this server'],
      [new ApiError('Internal error', 500), 'Message not sent. Press Enter to try again.'],
      [new ApiError('', 404), 'Message not sent. Press Enter to try again.']
    ];
    for (const [error, shown] of cases) {
      const { field, user } = setup(vi.fn(async () => Promise.reject(error)));
      await user.click(field);
      await user.keyboard('hello{Enter}');
      await vi.waitFor(() => expect(screen.getByRole('alert').textContent).toBe(shown));
      expect(field.value).toBe('hello');
      cleanup();
    }
  });
});

describe('Composer images', () => {
  function withImages() {
    const onsend = vi.fn(async (_text: string) => {});
    const onsendimage = vi.fn(async (_file: File, _caption: string) => {});
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:preview', revokeObjectURL: () => {} }));
    render(Composer, {
      placeholder: 'Message...',
      label: 'Message general',
      onsend,
      onsendimage,
      ontyping: () => {},
      ontypingstop: () => {},
      people: [{ id: 'u-ben', username: 'ben', name: 'Ben' }]
    });
    const field = screen.getByPlaceholderText('Message...') as HTMLTextAreaElement;
    return { field, onsend, onsendimage, user: userEvent.setup() };
  }
  const file = (type: string, size = 10, name = 'shot.png') => new File([new Uint8Array(size)], name, { type });

  it('attaches a pasted or picked picture and sends it with the text as caption, mentions as ids', async () => {
    const { field, onsend, onsendimage, user } = withImages();
    const pasted = file('image/png');
    await fireEvent.paste(field, { clipboardData: { files: [pasted] } });
    expect(screen.getByTestId('attachment').textContent).toContain('shot.png');
    await user.click(field);
    await user.keyboard('look @ben {Enter}');
    expect(onsendimage).toHaveBeenCalledWith(pasted, 'look <@u-ben>');
    expect(onsend).not.toHaveBeenCalled();
    expect(screen.queryByTestId('attachment')).toBeNull();

    // Picked from the button's file input, sent without a caption; Remove image takes it away.
    const picked = file('image/webp', 10, 'a.webp');
    const input = screen.getByTestId('image-picker') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [picked], configurable: true });
    await fireEvent.change(input);
    await user.click(screen.getByRole('button', { name: 'Remove image' }));
    expect(screen.queryByTestId('attachment')).toBeNull();
    Object.defineProperty(input, 'files', { value: [picked], configurable: true });
    await fireEvent.change(input);
    await user.click(screen.getByRole('button', { name: 'Send' }));
    expect(onsendimage).toHaveBeenLastCalledWith(picked, '');
    cleanup();
  });

  it('says why a file cannot be sent and keeps nothing attached', async () => {
    for (const [bad, why] of [
      [file('image/bmp'), 'Only PNG, JPEG, GIF and WebP images can be sent'],
      [file('image/png', 10 * 1024 * 1024 + 1), 'Images may be at most 10 MiB']
    ] as const) {
      const { field } = withImages();
      await fireEvent.paste(field, { clipboardData: { files: [bad] } });
      expect(screen.getByRole('alert').textContent).toBe(why);
      expect(screen.queryByTestId('attachment')).toBeNull();
      cleanup();
    }
  });
});
