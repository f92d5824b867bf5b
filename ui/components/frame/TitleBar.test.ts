// The title bar: update state in the centre and the window buttons.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';

vi.mock('$core/shell', () => {
  const resized: (() => void)[] = [];
  let maximized = false;
  return {
    resized,
    setMaximized: (v: boolean) => (maximized = v),
    appWindow: {
      isMaximized: vi.fn(async () => maximized),
      onResized: vi.fn(async (h: () => void) => {
        resized.push(h);
        return () => {};
      }),
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {})
    }
  };
});
vi.mock('$stores/updates', async () => {
  const { writable } = await import('svelte/store');
  return {
    updateAvailable: writable(null),
    downloading: writable(false),
    downloadProgress: writable(0),
    installUpdate: vi.fn(async () => {})
  };
});

import * as shell from '$core/shell';
import * as updates from '$stores/updates';
import TitleBar from './TitleBar.svelte';

const host = shell as unknown as { resized: (() => void)[]; setMaximized(v: boolean): void };

afterEach(() => {
  cleanup();
  vi.clearAllMocks();
});

describe('title bar', () => {
  it('reads the maximized state on mount and after each resize, and drives the window', async () => {
    host.setMaximized(true);
    render(TitleBar);
    await waitFor(() => expect(screen.getByRole('button', { name: 'Restore' })).toBeTruthy());
    host.setMaximized(false);
    host.resized.forEach((h) => h());
    await waitFor(() => expect(screen.getByRole('button', { name: 'Maximize' })).toBeTruthy());

    await fireEvent.click(screen.getByRole('button', { name: 'Minimize' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Maximize' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(shell.appWindow.minimize).toHaveBeenCalledTimes(1);
    expect(shell.appWindow.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(shell.appWindow.close).toHaveBeenCalledTimes(1);
    expect(shell.appWindow.startDragging).not.toHaveBeenCalled();

    // Pressing on the label or centre drags the window; a press on a button does not.
    const [label, centre] = screen.getByTestId('titlebar').querySelectorAll('[data-drag-region]');
    await fireEvent.mouseDown(label, { button: 0 });
    await fireEvent.mouseDown(centre, { button: 0 });
    await fireEvent.mouseDown(centre, { button: 2 });
    expect(shell.appWindow.startDragging).toHaveBeenCalledTimes(2);
  });

  it('shows the update on offer, then the download progress', async () => {
    render(TitleBar);
    expect(screen.queryByRole('button', { name: 'Install & Restart' })).toBeNull();
    updates.updateAvailable.set({ version: '1.4.0' } as never);
    await tick();
    expect(screen.getByText('v1.4.0 available')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Install & Restart' }));
    expect(updates.installUpdate).toHaveBeenCalledTimes(1);
    updates.downloading.set(true);
    updates.downloadProgress.set(67);
    await tick();
    expect(screen.getByText('Updating 67%')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Install & Restart' })).toBeNull();
    // A failed install ends the download and offers the update again.
    updates.downloading.set(false);
    await tick();
    expect(screen.getByRole('button', { name: 'Install & Restart' })).toBeTruthy();
  });
});
