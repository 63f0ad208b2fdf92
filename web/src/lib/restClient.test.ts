import { afterEach, describe, expect, it, vi } from 'vitest';
import { FetchTimeoutError, fetchWithTimeout, type HttpTransport, RestClient, RestClientError } from './restClient';

function replying(status: number, body: string) {
  const transport = vi.fn<HttpTransport>(async () => new Response(status === 204 ? null : body, { status }));
  return transport;
}

describe('RestClient.request', () => {
  it.each([
    ['a text "error" member', 500, '{"error":"Boom","message":"ignored"}', 'Boom'],
    ['only a text "message" member', 500, '{"message":"Try later"}', 'Try later'],
    ['a non-text "error" member', 400, '{"error":{"code":1},"message":"Bad input"}', 'Bad input'],
    ['a plain text body with blanks around it', 502, '  Bad gateway \n', 'Bad gateway'],
    ['an empty body', 500, '', 'Request failed with status 500'],
    ['a JSON body without a text member', 404, '{"error":null}', 'Request failed with status 404'],
    ['a blank body', 503, '   ', 'Request failed with status 503'],
  ])('a failed reply with %s throws RestClientError with the best message', async (_, status, body, message) => {
    const client = new RestClient({ baseUrl: 'https://api.example', transport: replying(status, body) });
    const error = await client.request({ path: '/x' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(RestClientError);
    expect(error).toMatchObject({ name: 'RestClientError', message, status });
  });

  it('keeps the parsed body on the error', async () => {
    const client = new RestClient({
      baseUrl: 'https://api.example',
      transport: replying(409, '{"error":"Taken","id":7}'),
    });
    await expect(client.request({ path: '/x' })).rejects.toMatchObject({ body: { error: 'Taken', id: 7 } });
  });

  it.each([
    ['a 204 with no body', 204, '', null],
    ['JSON', 200, '{"ok":true}', { ok: true }],
    ['text that is not JSON', 200, 'pong', 'pong'],
  ])('a successful reply of %s resolves with its parsed body', async (_, status, body, parsed) => {
    const client = new RestClient({ baseUrl: 'https://api.example', transport: replying(status, body) });
    await expect(client.request({ path: '/x' })).resolves.toEqual(parsed);
  });

  it.each([
    ['the client token', 'https://api.example/', 'v1/me', undefined, 'https://api.example/v1/me', 'Bearer t0'],
    ['a per-call token', 'https://api.example', '/v1/me', 't1', 'https://api.example/v1/me', 'Bearer t1'],
    ['an explicit none', 'https://api.example', '/v1/me', null, 'https://api.example/v1/me', undefined],
  ])('joins the URL and sends %s', async (_, baseUrl, path, token, url, authorization) => {
    const transport = replying(200, '{}');
    const client = new RestClient({ baseUrl, accessToken: 't0', transport });
    await client.request(token === undefined ? { path } : { path, token });
    const [sentUrl, init] = transport.mock.calls[0]!;
    const headers = init?.headers as Record<string, string>;
    expect(sentUrl).toBe(url);
    expect(headers.Accept).toBe('application/json');
    expect(headers.Authorization).toBe(authorization);
    expect(init?.credentials).toBe('omit');
  });

  it('sends a body as JSON text with its content type', async () => {
    const transport = replying(200, '{}');
    const client = new RestClient({ baseUrl: 'https://api.example', transport });
    await client.request({ path: '/otp', method: 'POST', body: { email: 'a@b.c' }, headers: { 'X-Extra': '1' } });
    const [, init] = transport.mock.calls[0]!;
    expect(init).toMatchObject({
      method: 'POST',
      body: '{"email":"a@b.c"}',
      headers: { 'Content-Type': 'application/json', 'X-Extra': '1' },
    });
  });
});

describe('fetchWithTimeout', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // Never answers; rejects the way a fetch does when its signal is or becomes aborted.
  const silent: HttpTransport = (_, init) =>
    new Promise((_resolve, reject) => {
      const signal = init?.signal;
      const fail = () => reject(new DOMException('aborted', 'AbortError'));
      if (signal?.aborted) fail();
      signal?.addEventListener('abort', fail);
    });

  it('fails with "Request timed out" when the limit passes', async () => {
    vi.useFakeTimers();
    const pending = fetchWithTimeout('https://api.example/x', {}, 12_000, silent).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(11_999);
    await vi.advanceTimersByTimeAsync(1);
    const error = await pending;
    expect(error).toBeInstanceOf(FetchTimeoutError);
    expect(error).toMatchObject({ name: 'FetchTimeoutError', message: 'Request timed out' });
  });

  it.each([
    ['during the request', false],
    ['before the request starts', true],
  ])('passes the abort error on when the caller aborts %s', async (_, early) => {
    const caller = new AbortController();
    if (early) caller.abort();
    const pending = fetchWithTimeout('https://api.example/x', { signal: caller.signal }, 12_000, silent).catch(
      (e: unknown) => e,
    );
    caller.abort();
    const error = await pending;
    expect(error).not.toBeInstanceOf(FetchTimeoutError);
    expect(error).toMatchObject({ name: 'AbortError' });
  });

  it('lets an ordinary transport failure through and stops its timer', async () => {
    vi.useFakeTimers();
    const failing: HttpTransport = async () => {
      throw new TypeError('Failed to fetch');
    };
    await expect(fetchWithTimeout('https://api.example/x', {}, 50, failing)).rejects.toThrow(TypeError);
    expect(vi.getTimerCount()).toBe(0);
  });
});
