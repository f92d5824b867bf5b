// The interface side of the desktop shell. Every other module reaches the host through here.
//
// Inside the desktop host a bridge object, window.__JUV__, is injected before the page's own
// scripts:
//   __JUV__.invoke(cmd, args)  -> Promise of the JSON result; rejects with the error text (a string)
//   __JUV__.on(event, handler) -> unsubscribe function; handler receives { event, payload }
// Native commands use their plain names ("get_audio_devices"); shell facilities use
// "plugin:<facility>|<command>" and are subject to the host's access rules.
// In a plain browser there is no bridge: isDesktopShell() is false and invoke() rejects.

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown> | null): Promise<unknown>;
  on(event: string, handler: (e: ShellEvent<unknown>) => void): () => void;
}

function bridge(): Bridge | undefined {
  return (globalThis as { __JUV__?: Bridge }).__JUV__;
}

export function isDesktopShell(): boolean {
  return bridge() !== undefined;
}

export const NOT_IN_SHELL = 'Not running in the desktop shell';

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NOT_IN_SHELL);
  return b.invoke(cmd, args ?? null) as Promise<T>;
}

export type UnlistenFn = () => void;

export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) return () => {};
  const off = b.on(event, handler as (e: ShellEvent<unknown>) => void);
  await invoke('plugin:event|listen', { event });
  return () => {
    off();
    void invoke('plugin:event|unlisten', { event }).catch(() => {});
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke('plugin:event|emit', { event, payload: payload ?? null });
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export type ResizeDirection = 'North' | 'South' | 'East' | 'West' | 'NorthEast' | 'NorthWest' | 'SouthEast' | 'SouthWest';

// The one window, labelled "main".
export const appWindow = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize'),
  close: () => invoke<void>('plugin:window|close'),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
  // Resizes the undecorated window from an edge or corner: 'North', 'SouthEast', ...
  startResizeDragging: (direction: ResizeDirection) => invoke<void>('plugin:window|start_resize_dragging', { value: direction }),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  isMinimized: () => invoke<boolean>('plugin:window|is_minimized'),
  isFocused: () => invoke<boolean>('plugin:window|is_focused'),
  isFullscreen: () => invoke<boolean>('plugin:window|is_fullscreen'),
  setTitle: (title: string) => invoke<void>('plugin:window|set_title', { value: title }),
  // Asks the desktop to draw the eye to the window until it gets the focus (false: stop asking).
  requestUserAttention: (urgent: boolean) => invoke<void>('plugin:window|request_user_attention', { value: urgent }),
  innerSize: () => invoke<PhysicalSize>('plugin:window|inner_size'),
  outerSize: () => invoke<PhysicalSize>('plugin:window|outer_size'),
  onResized: (handler: (size: PhysicalSize) => void) =>
    listen<PhysicalSize>('window://resized', (e) => handler(e.payload))
};

export const app = {
  getVersion: () => invoke<string>('plugin:app|version'),
  getName: () => invoke<string>('plugin:app|name'),
  getIdentifier: () => invoke<string>('plugin:app|identifier')
};

export const deepLink = {
  // URLs the program was started with, or null.
  getCurrent: () => invoke<string[] | null>('plugin:deep-link|get_current'),
  // URLs handed over later by another launch (event "deep-link://new-url").
  onOpenUrl: (handler: (urls: string[]) => void) =>
    listen<string[]>('deep-link://new-url', (e) => handler(e.payload))
};

export const opener = {
  openUrl: (url: string) => invoke<void>('plugin:opener|open_url', { url }),
  revealItemInDir: (path: string) => invoke<void>('plugin:opener|reveal_item_in_dir', { path })
};

// Desktop notifications. `icon` is a picture's bytes in base64; `target` is what the page is
// told to open ("notification://activated" with {target}) when the notification is clicked.
export interface DesktopNotification {
  title: string;
  body: string;
  icon?: string;
  target?: string;
}

export const notifications = {
  notify: (n: DesktopNotification) => invoke<number>('plugin:notification|notify', { ...n })
};

export const shellOpen = (path: string) => invoke<void>('plugin:shell|open', { path });

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface UpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export interface Update extends UpdateInfo {
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

export const updater = {
  // null when no newer release is offered; rejects with the updater's error text.
  async check(): Promise<Update | null> {
    const info = await invoke<UpdateInfo | null>('plugin:updater|check');
    if (!info) return null;
    return {
      ...info,
      async downloadAndInstall(onEvent) {
        const off = await listen<DownloadEvent>('updater://download-progress', (e) => onEvent?.(e.payload));
        try {
          await invoke<void>('plugin:updater|download_and_install', {});
        } finally {
          off();
        }
      }
    };
  }
};

export const processControl = {
  relaunch: () => invoke<void>('plugin:process|restart'),
  exit: (code = 0) => invoke<void>('plugin:process|exit', { code })
};
