// The signed-in session: what every request and the gateway authenticate with. Sign-in
// (auth.ts) sets it; the REST client (api.ts) and the gateway read it. It lives apart from
// sign-in so that the REST client, which sign-in itself uses, depends on nothing above it.
import { writable } from 'svelte/store';

export interface AuthSession {
  access_token: string;
  refresh_token?: string;
  user: {
    id: string;
    email?: string | null;
    created_at?: string;
    user_metadata?: Record<string, unknown> | null;
  };
  [key: string]: unknown;
}

export const session = writable<AuthSession | null>(null);
