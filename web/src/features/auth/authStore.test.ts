import { afterEach, describe, expect, it, vi } from 'vitest';
import { FetchTimeoutError, RestClient, RestClientError } from '../../lib/restClient';
import { createAuthApi } from './authApi';
import { AuthStore, type SessionStorage } from './authStore';
import { offerAuthCallback, waitForAuthCallback } from './callbackWaiter';
import { describeAuthError } from './describeAuthError';

const API = 'http://127.0.0.1:8787';
const KEY = 'zentravo.session.local';
const NOW = 1_700_000_000_000;
const HOUR = 3_600_000;

type Reply = { status: number; body?: unknown } | Error;

function user(id: string, expiresAt = NOW + HOUR) {
  return { userId: id, userName: null, userImage: null, email: `${id}@example.com`, admin: false, expiresAt };
}
const grant = (token: string, id = 'ann') => ({ accessToken: token, session: user(id), expiresAt: NOW + HOUR });

/** A backend answering each "METHOD /path" from a list of replies, one per call. */
function backend(routes: Record<string, Reply[]>) {
  const calls: string[] = [];
  const transport = async (url: string, init?: RequestInit) => {
    const route = `${init?.method ?? 'GET'} ${new URL(url).pathname}`;
    calls.push(`${route} ${(init?.headers as Record<string, string>).Authorization ?? ''}`.trim());
    const reply = routes[route]?.shift();
    if (!reply) throw new Error(`unexpected ${route}`);
    if (reply instanceof Error) throw reply;
    const text =
      reply.body === undefined ? '' : typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
    return new Response(text, { status: reply.status });
  };
  return { calls, transport };
}

function memory(initial: Record<string, string> = {}): SessionStorage & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    get: async (key) => data[key] ?? null,
    set: async (key, value) => {
      data[key] = value;
    },
    remove: async (key) => {
      delete data[key];
    },
  };
}

function makeStore(routes: Record<string, Reply[]>, stored: Record<string, string> = {}, waitMs = 10_000) {
  const server = backend(routes);
  const storage = memory(stored);
  const opened: string[] = [];
  const logFailure = vi.fn();
  const store = new AuthStore({
    api: createAuthApi((path, request) =>
      new RestClient({ baseUrl: API, transport: server.transport }).request({ path, ...request }),
    ),
    apiBaseUrl: API,
    scope: 'local',
    storage,
    redirectUri: 'zentravo-desktop-beta://auth/callback',
    openInBrowser: async (url) => {
      opened.push(url);
    },
    logFailure,
    now: () => NOW,
    waitForCallback: () => waitForAuthCallback(waitMs),
  });
  return { store, server, storage, opened, logFailure };
}

const storedSession = (token: string, userExpiresAt: number) =>
  JSON.stringify({
    kind: 'mobile_session',
    accessToken: token,
    expiresAt: userExpiresAt,
    session: user('ann', userExpiresAt),
  });

afterEach(() => vi.restoreAllMocks());

describe('restoring the stored session', () => {
  const live = { [KEY]: storedSession('old', NOW + HOUR) };
  const expired = { [KEY]: storedSession('old', NOW - HOUR) };
  const refused = (status: number, body: unknown = { error: 'nope' }) => ({ status, body });

  it.each([
    // case, stored, replies, resulting token (null: signed out), whether the stored session survives
    ['nothing stored', {}, {}, null, false],
    [
      'a live session',
      live,
      { 'GET /api/auth/session': [{ status: 200, body: { session: user('ann') } }] },
      'old',
      true,
    ],
    [
      'a session answered null goes on to refresh',
      live,
      {
        'GET /api/auth/session': [{ status: 200, body: { session: null } }],
        'POST /api/auth/refresh': [{ status: 200, body: grant('new') }],
      },
      'new',
      true,
    ],
    [
      'a session answered 401 goes on to refresh',
      live,
      { 'GET /api/auth/session': [refused(401)], 'POST /api/auth/refresh': [{ status: 200, body: grant('new') }] },
      'new',
      true,
    ],
    [
      'a session answered 500 is kept for the next start',
      live,
      { 'GET /api/auth/session': [refused(500)] },
      null,
      true,
    ],
    [
      'an unreachable backend keeps the session',
      live,
      { 'GET /api/auth/session': [new TypeError('Failed to fetch: refused')] },
      null,
      true,
    ],
    [
      'an expired user skips the session check; a refused refresh deletes',
      expired,
      { 'POST /api/auth/refresh': [refused(401)] },
      null,
      false,
    ],
    ['a refresh answered 400 deletes', expired, { 'POST /api/auth/refresh': [refused(400)] }, null, false],
    [
      'an invalid grant deletes whatever its status',
      expired,
      { 'POST /api/auth/refresh': [refused(503, { error: 'invalid_grant' })] },
      null,
      false,
    ],
    ['a refresh answered 502 keeps', expired, { 'POST /api/auth/refresh': [refused(502)] }, null, true],
    ['a refresh that times out keeps', expired, { 'POST /api/auth/refresh': [new FetchTimeoutError()] }, null, true],
    [
      'a refresh that cannot connect keeps',
      expired,
      { 'POST /api/auth/refresh': [new TypeError('Failed to fetch')] },
      null,
      true,
    ],
    [
      'an answer that is not a grant keeps',
      expired,
      { 'POST /api/auth/refresh': [{ status: 200, body: '<html>portal</html>' }] },
      null,
      true,
    ],
  ] as const)('%s', async (_, stored, routes, token, kept) => {
    const { store, storage, server } = makeStore(structuredClone(routes) as Record<string, Reply[]>, stored);
    await Promise.all([store.bootstrap(), store.bootstrap()]);

    expect(store.snapshot).toMatchObject({
      status: token ? 'signed_in' : 'signed_out',
      accessToken: token,
      error: null,
      pending: null,
      // Only a session kept without the backend's word leaves the sign-in screen something to explain.
      restoreUnreachable: token === null && kept,
    });
    expect(KEY in storage.data).toBe(kept);
    if (token) expect(JSON.parse(storage.data[KEY]!)).toMatchObject({ kind: 'mobile_session', accessToken: token });
    expect(server.calls.every((call) => call.endsWith('Bearer old'))).toBe(true);
  });
  it('restores again on request once the backend answers, and forgets that it could not reach it', async () => {
    const { store, storage } = makeStore(
      { 'GET /api/auth/session': [new TypeError('Failed to fetch'), { status: 200, body: { session: user('ann') } }] },
      live,
    );
    await store.bootstrap();
    expect(store.snapshot).toMatchObject({ status: 'signed_out', restoreUnreachable: true });
    const again = store.bootstrap();
    expect(store.snapshot).toMatchObject({ status: 'restoring', pending: 'bootstrap', restoreUnreachable: false });
    await again;
    expect(store.snapshot).toMatchObject({
      status: 'signed_in',
      accessToken: 'old',
      restoreUnreachable: false,
      pending: null,
    });
    expect(JSON.parse(storage.data[KEY]!)).toMatchObject({ accessToken: 'old' });
  });
});

describe('browser sign-in callbacks', () => {
  const exchanged = { 'POST /api/auth/mobile/exchange': [{ status: 200, body: grant('tok') }] };
  const stateOf = (url: string) => new URL(url).searchParams.get('state')!;
  const callback = (query: string) => `zentravo-desktop-beta://auth/callback?${query}`;
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('completes a waiting sign-in with the state it issued, and never uses that state twice', async () => {
    const { store, opened, server, logFailure } = makeStore(structuredClone(exchanged));
    const signingIn = store.signInWithGoogle();
    await settle();
    expect(store.snapshot.pending).toBe('google');
    const state = stateOf(opened[0]!);
    expect(offerAuthCallback(callback(`code=c1&state=${state}`))).toBe(true);
    await signingIn;
    expect(store.snapshot).toMatchObject({ status: 'signed_in', accessToken: 'tok', pending: null, error: null });

    await store.handleAuthCallbackUrl(callback(`code=c2&state=${state}`));
    expect(server.calls).toEqual(['POST /api/auth/mobile/exchange']);
    expect(logFailure).toHaveBeenCalledWith('callback', expect.objectContaining({ name: 'UnrequestedCodeError' }));
  });

  it('still completes when the browser answers after the wait timed out', async () => {
    const { store, opened, server } = makeStore(structuredClone(exchanged), {}, 30);
    await store.signInWithGoogle();
    expect(store.snapshot.error).toBe(`Google sign-in timed out waiting for the browser. Try again. (API: ${API})`);

    await store.handleAuthCallbackUrl(callback(`code=late&state=${stateOf(opened[0]!)}`));
    expect(server.calls).toEqual(['POST /api/auth/mobile/exchange']);
    expect(store.snapshot).toMatchObject({ status: 'signed_in', error: null });
  });

  it.each([
    ['no state', 'code=evil'],
    ['a state this app never issued', 'code=evil&state=forged'],
  ])('ignores a stray code with %s', async (_, query) => {
    const { store, server, logFailure } = makeStore({});
    await store.handleAuthCallbackUrl(callback(query));
    expect(server.calls).toEqual([]);
    expect(store.snapshot.error).toBeNull();
    expect(logFailure).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'a foreign state',
      (state: string) => `code=c1&state=x${state}`,
      `OAuth state mismatch — try signing in again (API: ${API})`,
    ],
    [
      'an error with a description',
      () => 'error=access_denied&error_description=You%20declined',
      `You declined (API: ${API})`,
    ],
    ['an error alone', () => 'error=access_denied', `access_denied (API: ${API})`],
    [
      'an empty code',
      (state: string) => `code=&state=${state}`,
      `Missing authorization code from OAuth callback (API: ${API})`,
    ],
  ])('ends a waiting sign-in on %s', async (_, query, text) => {
    const { store, opened, server } = makeStore({});
    const signingIn = store.signInWithGoogle();
    await settle();
    offerAuthCallback(callback(query(stateOf(opened[0]!))));
    await signingIn;
    expect(store.snapshot).toMatchObject({ status: 'restoring', error: text, pending: null });
    expect(server.calls).toEqual([]);
  });

  it('shows an error callback that no sign-in waits for as the backend wrote it', async () => {
    const { store } = makeStore({});
    await store.handleAuthCallbackUrl(callback('error=access_denied&error_description=Nope'));
    expect(store.snapshot.error).toBe('Nope');
  });

  it('ends quietly when the person cancels', async () => {
    const { store } = makeStore({});
    const signingIn = store.signInWithGoogle();
    await settle();
    store.cancelGoogleSignIn();
    await signingIn;
    expect(store.snapshot).toMatchObject({ error: null, pending: null });
  });
});

describe('e-mail codes and signing out', () => {
  it('turns a refused code request into the 400 text and hands the answer back', async () => {
    const answer = { success: false, message: 'Too many requests', nextResendTime: NOW + 30_000 };
    const { store } = makeStore({ 'POST /api/auth/otp/request': [{ status: 200, body: answer }] });
    const failure = await store.requestEmailOtp('ann@example.com').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(RestClientError);
    expect(failure).toMatchObject({ status: 400, body: answer });
    expect(store.snapshot).toMatchObject({ error: `Too many requests (${API}, HTTP 400)`, pending: null });
  });

  it('signs in with a verified code and signs out locally even when the backend fails', async () => {
    const { store, storage, server } = makeStore({
      'POST /api/auth/otp/verify': [{ status: 200, body: grant('tok') }],
      'POST /api/auth/signout': [{ status: 500 }],
    });
    await store.verifyEmailOtp('ann@example.com', '123456');
    expect(JSON.parse(storage.data[KEY]!)).toMatchObject({ accessToken: 'tok', session: { userId: 'ann' } });

    await store.signOut();
    expect(store.snapshot).toMatchObject({
      status: 'signed_out',
      session: null,
      accessToken: null,
      error: null,
      pending: null,
    });
    expect(storage.data).toEqual({});
    expect(server.calls).toEqual(['POST /api/auth/otp/verify', 'POST /api/auth/signout Bearer tok']);
  });
});

describe('describeAuthError', () => {
  it.each([
    [
      new TypeError('Failed to fetch: connection refused'),
      `Cannot reach ${API}. Is that backend running? Press ⌘⇧E to pick another environment.`,
    ],
    [
      new TypeError('Network request failed'),
      `Cannot reach ${API}. Is that backend running? Press ⌘⇧E to pick another environment.`,
    ],
    [new TypeError('Illegal invocation'), `Network error contacting ${API}. Restart the app and try again.`],
    [new TypeError('x is not a function'), `x is not a function (API: ${API})`],
    [
      new RestClientError('Bad request.', 400, { error: 'Bad request.' }),
      `${API} has no mobile auth routes. Point the app at a website build that includes them (⌘⇧E).`,
    ],
    [
      new RestClientError('Request failed with status 400', 400, 'Bad request.'),
      `${API} has no mobile auth routes. Point the app at a website build that includes them (⌘⇧E).`,
    ],
    [new RestClientError('Bad request.', 422, null), `Bad request. (${API}, HTTP 422)`],
    [new RestClientError('Invalid code', 401, null), `Invalid code (${API}, HTTP 401)`],
    [new FetchTimeoutError(), `Request timed out (API: ${API})`],
    [new Error('   '), `Something went wrong (API: ${API})`],
    ['a bare text', `Something went wrong (API: ${API})`],
    [null, `Something went wrong (API: ${API})`],
  ])('%o reads %j', (error, text) => {
    expect(describeAuthError(error, API, '⌘⇧E')).toBe(text);
  });

  it('names the shortcut of the keyboard in use', () => {
    const offline = new TypeError('Failed to fetch');
    expect(describeAuthError(offline, API, 'Ctrl+Shift+E')).toBe(
      `Cannot reach ${API}. Is that backend running? Press Ctrl+Shift+E to pick another environment.`,
    );
    expect(describeAuthError(new RestClientError('Bad request.', 400, null), API, 'Ctrl+Shift+E')).toBe(
      `${API} has no mobile auth routes. Point the app at a website build that includes them (Ctrl+Shift+E).`,
    );
  });
});

describe('refreshing on demand', () => {
  const live = { [KEY]: storedSession('old', NOW + HOUR) };
  const restored: Reply = { status: 200, body: { session: user('ann') } };

  it.each([
    // case, replies after the restore, resulting token, whether the refresh fails
    [
      'a live session keeps its token',
      { 'GET /api/auth/session': [restored, { status: 200, body: { session: user('ann', NOW + 2 * HOUR) } }] },
      'old',
      false,
    ],
    [
      'a null session changes nothing',
      { 'GET /api/auth/session': [restored, { status: 200, body: { session: null } }] },
      'old',
      false,
    ],
    [
      'a refused token is refreshed',
      {
        'GET /api/auth/session': [restored, { status: 401 }],
        'POST /api/auth/refresh': [{ status: 200, body: grant('new') }],
      },
      'new',
      false,
    ],
    ['a server fault is passed on', { 'GET /api/auth/session': [restored, { status: 500 }] }, 'old', true],
  ] as const)('%s', async (_, routes, token, fails) => {
    const { store, storage, logFailure } = makeStore(
      structuredClone(routes) as unknown as Record<string, Reply[]>,
      live,
    );
    await store.bootstrap();
    const outcome = await store.refreshSession().then(
      () => 'done',
      () => 'failed',
    );
    expect(outcome).toBe(fails ? 'failed' : 'done');
    expect(store.snapshot).toMatchObject({ status: 'signed_in', accessToken: token, pending: null });
    expect((JSON.parse(storage.data[KEY]!) as { accessToken: unknown }).accessToken).toBe(token);
    expect(logFailure).toHaveBeenCalledTimes(fails ? 1 : 0);
  });

  it('does nothing while signed out', async () => {
    const { store, server } = makeStore({});
    await store.bootstrap();
    await store.refreshSession();
    expect(server.calls).toEqual([]);
  });
});
