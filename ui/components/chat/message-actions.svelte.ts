// Editing, deleting, answering and reacting to messages in one chat log. An instance holds
// which message is being edited, which awaits the delete confirmation, which the composer
// answers, and for which the log's one options menu or one reaction picker is open
// (`MessageMenu`, `ReactionPicker`), and runs the store's operation: the edit form stays open
// with its text, and the confirmation stays up, until the operation succeeds.
import type { ChatMessage } from '$core/model';
import { noteRecentReaction } from '$stores/reactions';

export interface MessageOperations {
  edit: (id: string, text: string) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
  // Adds (on) or takes back the viewer's reaction.
  react?: (id: string, emoji: string, on: boolean) => Promise<unknown>;
}

export interface MessageRights {
  edit: boolean;
  delete: boolean;
}

// What "Reply" needs of a message.
export type Answerable = Pick<ChatMessage, 'id' | 'content' | 'username' | 'displayName'>;

export interface OpenMenu {
  id: string;
  anchor: HTMLElement;
  rights: MessageRights;
  // The message, for "Reply" (absent: no reply item).
  message?: Answerable;
}

// The message the composer answers: its id, author's name and text for the banner.
export interface ReplyTarget {
  id: string;
  name: string;
  content: string;
}

export class MessageActions {
  editingId = $state<string | null>(null);
  menu = $state<OpenMenu | null>(null);
  picker = $state<{ id: string; anchor: HTMLElement } | null>(null);
  replyingTo = $state<ReplyTarget | null>(null);
  saving = $state(false);
  deleteId = $state<string | null>(null);
  deleting = $state(false);
  readonly #ops: MessageOperations;

  constructor(ops: MessageOperations) {
    this.#ops = ops;
  }

  // Whether this log can take reactions at all.
  get canReact(): boolean {
    return !!this.#ops.react;
  }

  save = async (text: string) => {
    const id = this.editingId;
    if (!id || this.saving) return;
    this.saving = true;
    try {
      await this.#ops.edit(id, text);
      this.editingId = null;
    } catch {
      // The form stays open with its text.
    } finally {
      this.saving = false;
    }
  };

  confirmDelete = async () => {
    const id = this.deleteId;
    if (!id || this.deleting) return;
    this.deleting = true;
    try {
      await this.#ops.remove(id);
      this.deleteId = null;
    } catch {
      // The confirmation stays open.
    } finally {
      this.deleting = false;
    }
  };

  cancelDelete = () => {
    this.deleteId = null;
  };

  startEdit = (id: string) => {
    this.editingId = id;
  };

  askDelete = (id: string) => {
    this.deleteId = id;
  };

  // Opens the menu for message `id` against `anchor`, or closes it when it is open there.
  toggleMenu = (id: string, anchor: HTMLElement, rights: MessageRights, message?: Answerable) => {
    this.picker = null;
    this.menu = this.menu?.id === id ? null : { id, anchor, rights, message };
  };

  closeMenu = () => {
    this.menu = null;
  };

  startReply = (m: Answerable, name: string) => {
    this.replyingTo = { id: m.id, name, content: m.content };
  };

  cancelReply = () => {
    this.replyingTo = null;
  };

  // Opens the reaction picker for message `id` against `anchor` (closing any menu).
  openPicker = (id: string, anchor: HTMLElement) => {
    this.menu = null;
    this.picker = { id, anchor };
  };

  closePicker = () => {
    this.picker = null;
  };

  // Toggles the viewer's reaction: `on` adds it. A failure changes nothing shown.
  react = (id: string, emoji: string, on: boolean) => {
    if (on) noteRecentReaction(emoji);
    void this.#ops.react?.(id, emoji, on).catch(() => {});
  };
}
