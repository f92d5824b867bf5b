/**
 * Polls `check` every 20 ms until it returns a truthy value, and resolves with that value;
 * throws "timed out waiting" after `ms`.
 */
export async function until<T>(check: () => T | undefined | false, ms = 5000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 20));
  }
}
