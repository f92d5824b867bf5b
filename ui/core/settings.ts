// Build settings of the interface: compiled in from config/, with a runtime override that the
// host injects (from its environment) or a test sets, as globalThis.__JUV_SETTINGS__.
export interface Settings {
  apiBaseUrl: string;
  supabaseUrl: string;
  supabaseAnonKey: string;
  supportEmail: string;
  appIdentifier: string;
  updateEndpoint: string;
  updatePubkey: string;
  version: string;
}

export function getSettings(): Settings {
  const built = __JUV_BUILD_SETTINGS__;
  const override = (globalThis as { __JUV_SETTINGS__?: Partial<Settings> }).__JUV_SETTINGS__;
  return override ? { ...built, ...override } : built;
}
