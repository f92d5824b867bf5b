import { describe, expect, it, vi } from 'vitest';
import { MessageActions } from './message-actions.svelte';

function deferred() {
  let resolve!: () => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const ALL = { edit: true, delete: true };

describe('MessageActions', () => {
  it('closes the edit form only when the edit succeeds, and runs one edit at a time', async () => {
    const first = deferred();
    const edit = vi.fn().mockReturnValueOnce(first.promise).mockRejectedValueOnce(new Error('offline'));
    const actions = new MessageActions({ edit, remove: vi.fn() });

    actions.startEdit('m1');
    expect(actions.editingId).toBe('m1');

    const saving = actions.save('one');
    void actions.save('two');
    expect(edit).toHaveBeenCalledTimes(1);
    expect(edit).toHaveBeenCalledWith('m1', 'one');
    expect(actions.saving).toBe(true);
    first.resolve();
    await saving;
    expect(actions.editingId).toBeNull();
    expect(actions.saving).toBe(false);

    actions.startEdit('m2');
    await actions.save('three');
    expect(actions.editingId).toBe('m2');
    expect(actions.saving).toBe(false);
  });

  it('keeps the delete confirmation up until the deletion succeeds', async () => {
    const remove = vi.fn().mockRejectedValueOnce(new Error('offline')).mockResolvedValueOnce(undefined);
    const actions = new MessageActions({ edit: vi.fn(), remove });

    await actions.confirmDelete();
    expect(remove).not.toHaveBeenCalled();

    actions.askDelete('m3');
    await actions.confirmDelete();
    expect(actions.deleteId).toBe('m3');
    expect(actions.deleting).toBe(false);
    await actions.confirmDelete();
    expect(remove).toHaveBeenLastCalledWith('m3');
    expect(actions.deleteId).toBeNull();
  });

  it('keeps one menu open at a time and closes it from the button that opened it', () => {
    const actions = new MessageActions({ edit: vi.fn(), remove: vi.fn() });
    const a = document.createElement('button');
    const b = document.createElement('button');
    actions.toggleMenu('m1', a, ALL);
    expect(actions.menu?.id).toBe('m1');
    actions.toggleMenu('m2', b, { edit: false, delete: true });
    expect(actions.menu).toEqual({ id: 'm2', anchor: b, rights: { edit: false, delete: true } });
    actions.toggleMenu('m2', b, ALL);
    expect(actions.menu).toBeNull();
  });
});
