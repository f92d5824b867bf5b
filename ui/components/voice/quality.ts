// The connection quality the voice status panel shows, from the measured round trip and the
// share of lost frames.
export type Quality = 'good' | 'fair' | 'poor';

export function connectionQuality(rttMs: number, lossPercent: number): Quality {
  if (rttMs > 250 || lossPercent > 8) return 'poor';
  if (rttMs > 100 || lossPercent > 2) return 'fair';
  return 'good';
}

export const QUALITY_TEXT: Record<Quality, string> = {
  good: 'Good connection',
  fair: 'Fair connection',
  poor: 'Poor connection'
};

// Who joined and who left between two participant lists (by user id), the user excluded.
export function rosterChanges(before: string[], after: string[], self: string | null): { joined: string[]; left: string[] } {
  const was = new Set(before);
  const now = new Set(after);
  return {
    joined: after.filter((id) => !was.has(id) && id !== self),
    left: before.filter((id) => !now.has(id) && id !== self)
  };
}
