// Editing and deleting messages in one chat log. An instance holds which message is being
// edited, which awaits the delete confirmation and for which the log's one options menu is open
// (`MessageMenu`), and runs the store's operation: the edit form stays open with its text, and
// the confirmation stays up, until the operation succeeds.

export interface MessageOperations {
  edit: (id: string, text: string) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
}

export interface MessageRights {
  edit: boolean;
  delete: boolean;
}

export interface OpenMenu {
  id: string;
  anchor: HTMLElement;
  rights: MessageRights;
}

export class MessageActions {
  editingId = $state<string | null>(null);
  menu = $state<OpenMenu | null>(null);
  saving = $state(false);
  deleteId = $state<string | null>(null);
  deleting = $state(false);
  readonly #ops: MessageOperations;

  constructor(ops: MessageOperations) {
    this.#ops = ops;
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
  toggleMenu = (id: string, anchor: HTMLElement, rights: MessageRights) => {
    this.menu = this.menu?.id === id ? null : { id, anchor, rights };
  };

  closeMenu = () => {
    this.menu = null;
  };

  // The editing and menu state and handlers a MessageItem needs for message `id`.
  itemProps(id: string, rights: MessageRights) {
    return {
      editing: this.editingId === id,
      saving: this.saving,
      menuOpen: this.menu?.id === id,
      onmenu: (anchor: HTMLElement) => this.toggleMenu(id, anchor, rights),
      onsave: this.save,
      oncancel: () => (this.editingId = null)
    };
  }
}
