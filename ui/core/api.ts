// REST client of the interface.
//
// Exports:
//   apiFetch<T>(path, options?)  one request to the API base URL + path; resolves with the parsed
//                                JSON body (undefined for 204); rejects with ApiError on transport
//                                failure (statusCode 0) or any non-2xx status.
//   ApiError                     the one error type: message (shown verbatim) and statusCode.
//   apiPath`/a/${id}/b`          builds a path, percent-encoding each interpolated value as one
//                                path segment. Every id placed into a path goes through it.
//   apiUpload<T>(path, file)     POSTs a file as the body; resolves with the parsed JSON answer.
//   apiBlob(path)                a file the API serves to the signed-in user only.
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

// One request with the caller's token; rejects with ApiError on a transport failure or a
// non-2xx status (the backend's own message when it sent one).
async function send(path: string, init: RequestInit, headers: Record<string, string>): Promise<Response> {
  const token = get(session)?.access_token;
  if (token) {
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'authorization') delete headers[k];
    headers['Authorization'] = 'Bearer ' + token;
  }

  let res: Response;
  try {
    res = await fetch(getSettings().apiBaseUrl + path, { ...init, headers });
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
  return res;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export async function apiFetch<T = any>(path: string, options: ApiOptions = {}): Promise<T> {
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  if (options.body) {
    // Replace any Content-Type the caller gave, whatever its spelling.
    for (const k of Object.keys(headers)) if (k.toLowerCase() === 'content-type') delete headers[k];
    headers['Content-Type'] = 'application/json';
  }
  const res = await send(path, options, headers);
  if (res.status === 204) return undefined as T;
  return JSON.parse(await res.text()) as T;
}

// POSTs a file as the request body (its own type as the Content-Type); resolves with the JSON answer.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export async function apiUpload<T = any>(path: string, file: Blob): Promise<T> {
  const res = await send(path, { method: 'POST', body: file }, { 'Content-Type': file.type });
  return JSON.parse(await res.text()) as T;
}

// GETs a file the API serves only with the caller's token (images of messages).
export async function apiBlob(path: string): Promise<Blob> {
  return (await send(path, {}, {})).blob();
}
