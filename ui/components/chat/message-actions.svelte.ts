// Editing and deleting messages in one chat log. An instance holds which message is being
// edited and which awaits the delete confirmation, and runs the store's operation for it: the
// edit form stays open with its text, and the confirmation stays up, until the operation succeeds.

export interface MessageOperations {
  edit: (id: string, text: string) => Promise<unknown>;
  remove: (id: string) => Promise<unknown>;
}

export class MessageActions {
  editingId = $state<string | null>(null);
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

  // The editing state and handlers a MessageItem needs for message `id`.
  itemProps(id: string) {
    return {
      editing: this.editingId === id,
      saving: this.saving,
      onedit: () => (this.editingId = id),
      ondelete: () => (this.deleteId = id),
      onsave: this.save,
      oncancel: () => (this.editingId = null)
    };
  }
}
