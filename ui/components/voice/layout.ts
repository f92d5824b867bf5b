// Which of the three stage layouts applies to the current screen shares.

export interface ShareLike {
  participantId: string;
  trackSid: string;
}

export interface ScreenShareLayout<T extends ShareLike = ShareLike> {
  mode: 'empty' | 'grid' | 'focused';
  focused: T | null;
  others: T[];
}

export function screenShareLayout<T extends ShareLike>(
  shares: readonly T[],
  focusedParticipantId: string | null | undefined
): ScreenShareLayout<T> {
  if (shares.length === 0) return { mode: 'empty', focused: null, others: [] };
  const focused = focusedParticipantId ? shares.find((s) => s.participantId === focusedParticipantId) : undefined;
  // A focus on someone who no longer shares is stale: fall back to the grid.
  if (!focused) return { mode: 'grid', focused: null, others: [...shares] };
  return {
    mode: 'focused',
    focused,
    others: shares.filter((s) => s.participantId !== focused.participantId)
  };
}
