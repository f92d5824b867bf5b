import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen, fireEvent, cleanup } from '@testing-library/svelte';
import InviteDialog from './InviteDialog.svelte';
import { routeFetch, useTestSettings } from '$core/testing/fakes';

beforeEach(() => useTestSettings());
afterEach(() => vi.unstubAllGlobals());

describe('InviteDialog', () => {
  it('makes a code with the chosen expiry and use limit, 7 days and no limit unless changed', async () => {
    const cases: [string | null, string | null, object][] = [
      [null, null, { expiresInMinutes: 7 * 24 * 60 }],
      ['30 minutes', '1 use', { expiresInMinutes: 30, maxUses: 1 }],
      ['Never', '100 uses', { maxUses: 100 }]
    ];
    for (const [expiry, uses, body] of cases) {
      const calls = routeFetch({ 'POST /servers/s%2F1/invites': { status: 201, body: { code: 'abc' } } });
      render(InviteDialog, { serverId: 's/1', onclose: () => {} });
      const pick = async (label: string, choice: string | null) => {
        if (!choice) return;
        const select = screen.getByLabelText(label) as HTMLSelectElement;
        const option = [...select.options].find((o) => o.textContent === choice)!;
        await fireEvent.change(select, { target: { value: option.value } });
      };
      await pick('Expire after', expiry);
      await pick('Max number of uses', uses);
      await fireEvent.click(screen.getByRole('button', { name: 'Generate Invite Code' }));
      await vi.waitFor(() => expect(screen.getByText('abc')).toBeTruthy());
      expect(calls.map((c) => c.body)).toEqual([body]);
      cleanup();
    }
  });
});
