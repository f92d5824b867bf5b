// REST client of the interface.
//
// Exports:
//   apiFetch<T>(path, options?)  one request to the API base URL + path; resolves with the parsed
//                                JSON body (undefined for 204); rejects with ApiError on transport
//                                failure (statusCode 0) or any non-2xx status.
//   ApiError                     the one error type: message (shown verbatim) and statusCode.
//   apiPath`/a/${id}/b`          builds a path, percent-encoding each interpolated value as one
//                                path segment. Every id placed into a path goes through it.
//   CONNECTION_ERROR_MESSAGE     the transport-failure text.
import { get } from 'svelte/store';
import { getSettings } from './settings';
import { session } from './session';

export const CONNECTION_ERROR_MESSAGE =
  'Could not reach the server. Check your connection and make sure the API is running.';

export class ApiError extends Error {
  statusCode: number;
  constructor(message: string, statusCode: number) {
    super(message);
    this.name = 'ApiError';
    this.statusCode = statusCode;
  }
}

export interface ApiOptions extends Omit<RequestInit, 'headers' | 'body'> {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}

// Encodes every interpolated value as a single path segment, so an id can never add a segment,
// a query or a fragment to the request.
export function apiPath(strings: TemplateStringsArray, ...ids: Array<string | number>): string {
  let out = strings[0];
  for (let i = 0; i < ids.length; i++) out += encodeURIComponent(String(ids[i])) + strings[i + 1];
  return out;
}

function nonEmpty(v: unknown): v is string {
  return typeof v === 'string' && v.length > 0;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export async function apiFetch<T = any>(path: string, options: ApiOptions = {}): Promise<T> {
  const token = get(session)?.access_token;
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  if (options.body) {
    // Replace any Content-Type the caller gave, whatever its spelling.
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'content-type') delete headers[k];
    headers['Content-Type'] = 'application/json';
  }
  if (token) {
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'authorization') delete headers[k];
    headers['Authorization'] = 'Bearer ' + token;
  }

  let res: Response;
  try {
    res = await fetch(getSettings().apiBaseUrl + path, { ...options, headers });
  } catch {
    throw new ApiError(CONNECTION_ERROR_MESSAGE, 0);
  }

  if (res.status < 200 || res.status > 299) {
    let message = `Request failed (${res.status})`;
    try {
      const body = JSON.parse(await res.text());
      if (body && typeof body === 'object') {
        if (nonEmpty(body.message)) message = body.message;
        else if (nonEmpty(body.error)) message = body.error;
      }
    } catch {
      // Not JSON: keep the status message.
    }
    throw new ApiError(message, res.status);
  }

  if (res.status === 204) return undefined as T;
  return JSON.parse(await res.text()) as T;
}
