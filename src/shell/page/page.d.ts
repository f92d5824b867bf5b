// What the host gives the scripts it injects into the page: its message handlers, and the
// bridge object that bridge.js defines.
interface HostMessageHandler {
  postMessage(message: unknown): unknown;
}

interface Window {
  webkit?: { messageHandlers?: Record<string, HostMessageHandler | undefined> };
  __JUV__: {
    invoke(cmd: string, args?: Record<string, unknown> | null): Promise<unknown>;
    on(event: string, handler: (e: { event: string; payload: unknown }) => void): () => void;
    deliver(event: string, payload: unknown): void;
  };
}
