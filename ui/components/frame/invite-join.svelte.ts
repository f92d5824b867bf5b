// Joining a server with an invite code or link the user typed, then opening it: the state of
// one such form. `joined` runs once the server is joined, before the view moves to it.
import { goto } from '$app/navigation';
import { joinServer } from '$stores/servers';
import { parseInviteCode } from './invite';

export class InviteJoin {
  text = $state('');
  error = $state('');
  joining = $state(false);
  readonly #joined: () => void;

  constructor(joined: () => void = () => {}) {
    this.#joined = joined;
  }

  join = async () => {
    if (this.joining) return;
    this.error = '';
    const code = parseInviteCode(this.text);
    if (!code) {
      this.error = 'Please enter an invite code or paste a link.';
      return;
    }
    this.joining = true;
    try {
      const server = await joinServer(code);
      this.#joined();
      await goto(`/servers/${encodeURIComponent(server.id)}`);
    } catch (err) {
      this.error = (err as Error | null)?.message || 'Failed to join. Please check the invite code.';
    } finally {
      this.joining = false;
    }
  };
}
