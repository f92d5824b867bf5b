/**
 * A stand-in OAuth 2.0 identity provider on a free loopback port, for tests of the backend's
 * sign-in by authorization code. It speaks the three endpoints the backend uses, with the
 * account record in the shape of the provider it stands in for:
 *
 *   GET  /authorize?response_type=code&client_id&redirect_uri&scope&state
 *        signs in as the current account at once: 302 to redirect_uri?code=…&state=…
 *        (or ?error=access_denied&state=… after deny())
 *   POST /token     grant_type=authorization_code, code, redirect_uri, client_id, client_secret
 *        (form body) → {access_token, token_type: "Bearer", expires_in, scope}; a code works once
 *   GET  /userinfo  Authorization: Bearer <access token> → the account record
 *
 *   const idp = await startStandInProvider({ clientId: 'juv-test', clientSecret: 's3cret' });
 *   idp.signInAs({ id: '4242', username: 'ricky', global_name: 'Ricky', email: 'r@x.test', verified: true });
 *   const be = await startBackend({ env: idp.env('discord') });
 *   …
 *   idp.requests      // every request: method, path, and its query or form fields
 *   idp.failNextToken(500)
 *   await idp.close();
 */
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import type { AddressInfo } from 'node:net';

export interface ProviderRequest {
  method: string;
  path: string;
  fields: Record<string, string>;
  authorization?: string;
}

export interface StandInProvider {
  url: string;
  requests: ProviderRequest[];
  // The account the next sign-ins are of (Discord shape: id, username, global_name, avatar,
  // email, verified; Google shape: sub, name, email, email_verified, picture).
  signInAs(account: Record<string, unknown>): void;
  // The next sign-in is refused by the person (error=access_denied).
  deny(): void;
  // The next token request answers this status with {"error": "server_error"}.
  failNextToken(status: number): void;
  // The settings that point the backend's `provider` at this stand-in.
  env(provider: 'discord' | 'google'): Record<string, string>;
  close(): Promise<void>;
}

export async function startStandInProvider(opts: { clientId: string; clientSecret: string }): Promise<StandInProvider> {
  let account: Record<string, unknown> = {};
  let denyNext = false;
  let tokenFailure = 0;
  const codes = new Map<string, { redirectUri: string; account: Record<string, unknown> }>();
  const tokens = new Map<string, Record<string, unknown>>();
  const requests: ProviderRequest[] = [];

  const reply = (res: http.ServerResponse, status: number, body: unknown) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d: string) => (raw += d));
    req.on('end', () => {
      const url = new URL(req.url ?? '/', 'http://stand-in');
      const fields = Object.fromEntries((req.method === 'POST' ? new URLSearchParams(raw) : url.searchParams).entries());
      requests.push({ method: req.method ?? '', path: url.pathname, fields, authorization: req.headers.authorization });

      if (req.method === 'GET' && url.pathname === '/authorize') {
        const redirectUri = fields.redirect_uri;
        if (fields.client_id !== opts.clientId || fields.response_type !== 'code' || !redirectUri) {
          return reply(res, 400, { error: 'invalid_request' });
        }
        const back = new URL(redirectUri);
        if (denyNext) {
          denyNext = false;
          back.searchParams.set('error', 'access_denied');
        } else {
          const code = randomBytes(12).toString('hex');
          codes.set(code, { redirectUri, account });
          back.searchParams.set('code', code);
        }
        back.searchParams.set('state', fields.state ?? '');
        res.writeHead(302, { location: back.toString() });
        return res.end();
      }
      if (req.method === 'POST' && url.pathname === '/token') {
        if (tokenFailure) {
          const status = tokenFailure;
          tokenFailure = 0;
          return reply(res, status, { error: 'server_error' });
        }
        if (fields.client_id !== opts.clientId || fields.client_secret !== opts.clientSecret) {
          return reply(res, 401, { error: 'invalid_client' });
        }
        const grant = codes.get(fields.code ?? '');
        codes.delete(fields.code ?? '');
        if (fields.grant_type !== 'authorization_code' || !grant || grant.redirectUri !== fields.redirect_uri) {
          return reply(res, 400, { error: 'invalid_grant' });
        }
        const token = randomBytes(16).toString('hex');
        tokens.set(token, grant.account);
        return reply(res, 200, { access_token: token, token_type: 'Bearer', expires_in: 604800, scope: 'identify email' });
      }
      if (req.method === 'GET' && url.pathname === '/userinfo') {
        const record = tokens.get((req.headers.authorization ?? '').replace(/^Bearer /, ''));
        return record ? reply(res, 200, record) : reply(res, 401, { error: 'invalid_token' });
      }
      reply(res, 404, { error: 'not_found' });
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;

  return {
    url,
    requests,
    signInAs(a) {
      account = a;
    },
    deny() {
      denyNext = true;
    },
    failNextToken(status) {
      tokenFailure = status;
    },
    env(provider) {
      const p = `JUV_AUTH_${provider.toUpperCase()}_`;
      return {
        [`${p}CLIENT_ID`]: opts.clientId,
        [`${p}CLIENT_SECRET`]: opts.clientSecret,
        [`${p}AUTHORIZE_URL`]: `${url}/authorize`,
        [`${p}TOKEN_URL`]: `${url}/token`,
        [`${p}USERINFO_URL`]: `${url}/userinfo`
      };
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      })
  };
}
