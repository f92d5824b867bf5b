// What the frame offers to the routes inside it.
import { getContext, setContext } from 'svelte';

const KEY = Symbol('juv.frame');

export interface FrameContext {
  // Opens the create-or-join server dialog.
  openCreateServer: () => void;
}

export function provideFrame(ctx: FrameContext): void {
  setContext(KEY, ctx);
}

export function useFrame(): FrameContext | undefined {
  return getContext<FrameContext | undefined>(KEY);
}
