// The page benchmark has no router: navigation does nothing.
export async function goto(_url: string): Promise<void> {}
