import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiFetch, apiPath, ApiError, CONNECTION_ERROR_MESSAGE } from './api';
import { session } from './auth';
import { routeFetch, useTestSettings, session as makeSession } from './testing/fakes';

beforeEach(() => {
  useTestSettings();
  session.set(null);
});
afterEach(() => vi.unstubAllGlobals());

async function failure(p: Promise<unknown>): Promise<ApiError> {
  const err = await p.then(
    () => null,
    (e) => e
  );
  expect(err).toBeInstanceOf(ApiError);
  return err as ApiError;
}

describe('apiFetch errors', () => {
  it.each([
    ['JSON message', 404, JSON.stringify({ message: 'Server not found' }), 'Server not found'],
    ['body not JSON', 404, '<html>nope</html>', 'Request failed (404)'],
    ['only error field', 400, JSON.stringify({ error: 'Bad name' }), 'Bad name'],
    ['message and error empty', 400, JSON.stringify({ message: '', error: '' }), 'Request failed (400)'],
    ['empty message falls to error', 409, JSON.stringify({ message: '', error: 'Taken' }), 'Taken'],
    ['JSON null', 500, 'null', 'Request failed (500)']
  ])('%s', async (_name, status, raw, message) => {
    routeFetch({ 'GET /x': { status, raw } });
    const err = await failure(apiFetch('/x'));
    expect(err.name).toBe('ApiError');
    expect(err.message).toBe(message);
    expect(err.statusCode).toBe(status);
  });

  it('reports an unreachable backend with status 0 and the connection text', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('fetch failed'))));
    const err = await failure(apiFetch('/x'));
    expect(err.statusCode).toBe(0);
    expect(err.message).toBe(CONNECTION_ERROR_MESSAGE);
  });

  it('fails a success reply that is not JSON with the parser error, not ApiError', async () => {
    routeFetch({ 'GET /x': { status: 200, raw: 'not json' } });
    const err = await apiFetch('/x').catch((e) => e);
    expect(err).toBeInstanceOf(SyntaxError);
  });
});

describe('apiFetch requests', () => {
  it('marks bodies as JSON over the caller header, and leaves GETs without a Content-Type', async () => {
    const calls = routeFetch({ 'POST /x': { body: { ok: 1 } }, 'GET /x': { body: [1] } });
    expect(await apiFetch('/x', { method: 'POST', headers: { 'content-type': 'text/plain', 'X-A': '1' }, body: '{"a":1}' })).toEqual({ ok: 1 });
    expect(await apiFetch('/x')).toEqual([1]);
    expect(calls[0].headers).toEqual({ 'X-A': '1', 'Content-Type': 'application/json' });
    expect(calls[1].headers).toEqual({});
  });

  it('sends the current access token, and the refreshed one on the next call', async () => {
    const calls = routeFetch({ 'GET /x': { body: {} } });
    await apiFetch('/x');
    session.set(makeSession('u1', 'first') as never);
    await apiFetch('/x');
    session.set(makeSession('u1', 'second') as never);
    await apiFetch('/x');
    expect(calls.map((c) => c.headers.Authorization)).toEqual([undefined, 'Bearer first', 'Bearer second']);
  });

  it('returns nothing for 204 without reading the body', async () => {
    const res = new Response(null, { status: 204 });
    const text = vi.spyOn(res, 'text');
    vi.stubGlobal('fetch', vi.fn(async () => res));
    expect(await apiFetch('/x', { method: 'DELETE' })).toBeUndefined();
    expect(text).not.toHaveBeenCalled();
  });
});

describe('apiPath', () => {
  it('encodes each id as one segment', () => {
    expect(apiPath`/servers/${'a/../b?c#d'}/rooms/${'r 1'}`).toBe('/servers/a%2F..%2Fb%3Fc%23d/rooms/r%201');
  });
});
