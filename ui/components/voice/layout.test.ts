import { describe, it, expect } from 'vitest';
import { screenShareLayout } from './layout';

const share = (participantId: string, trackSid: string) => ({ participantId, trackSid });
const a1 = share('a', 'a1');
const a2 = share('a', 'a2');
const b1 = share('b', 'b1');
const c1 = share('c', 'c1');

describe('screenShareLayout', () => {
  it('is empty without shares and a grid of all shares without a valid focus', () => {
    expect(screenShareLayout([], 'a')).toEqual({ mode: 'empty', focused: null, others: [] });
    expect(screenShareLayout([a1, b1], null)).toEqual({ mode: 'grid', focused: null, others: [a1, b1] });
    // A focus on someone who stopped sharing is stale and falls back to the grid.
    expect(screenShareLayout([b1, c1], 'a')).toEqual({ mode: 'grid', focused: null, others: [b1, c1] });
  });

  it('shows the focused participant first share large and the other participants as thumbnails', () => {
    expect(screenShareLayout([b1, a1, c1, a2], 'a')).toEqual({ mode: 'focused', focused: a1, others: [b1, c1] });
  });
});
