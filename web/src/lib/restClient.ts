import { z } from 'zod';
import { isDesktop } from './ipc';

/** How a request reaches the network: the same contract as the page's own fetch. */
export type HttpTransport = (input: string, init?: RequestInit) => Promise<Response>;

/** A reply outside 200-299; `body` is the parsed reply (JSON, else its text, else null). */
export class RestClientError extends Error {
  override name = 'RestClientError';
  readonly status: number;
  readonly body: unknown;

  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

export class FetchTimeoutError extends Error {
  override name = 'FetchTimeoutError';

  constructor() {
    super('Request timed out');
  }
}

export const DEFAULT_REQUEST_TIMEOUT_MS = 12_000;

/**
 * In the desktop every backend request is made natively, inside the URL scopes the app allows; the
 * module is loaded on first use so a plain browser never pulls it in. A plain browser uses its own fetch.
 */
export const defaultTransport: HttpTransport = async (input, init) => {
  if (isDesktop()) {
    const { fetch: nativeFetch } = await import('./plugins/http');
    return nativeFetch(input, init);
  }
  return window.fetch(input, init);
};

/**
 * Runs one request under a time limit. Passing the limit and the caller's abort look the same to the
 * transport, so which one fired is told apart here: only the limit becomes `FetchTimeoutError`.
 */
export async function fetchWithTimeout(
  url: string,
  init: RequestInit = {},
  timeoutMs: number = DEFAULT_REQUEST_TIMEOUT_MS,
  transport: HttpTransport = defaultTransport,
): Promise<Response> {
  const combined = new AbortController();
  const callerSignal = init.signal ?? null;
  const abort = () => combined.abort(callerSignal?.aborted ? callerSignal.reason : undefined);
  const timer = setTimeout(() => combined.abort(new FetchTimeoutError()), timeoutMs);
  if (callerSignal?.aborted) abort();
  else callerSignal?.addEventListener('abort', abort, { once: true });
  try {
    return await transport(url, { ...init, signal: combined.signal });
  } catch (error) {
    if (combined.signal.aborted && !callerSignal?.aborted) throw new FetchTimeoutError();
    throw error;
  } finally {
    clearTimeout(timer);
    callerSignal?.removeEventListener('abort', abort);
  }
}

export interface RestRequest {
  path: string;
  method?: string;
  headers?: Record<string, string>;
  /** Sent as JSON text. */
  body?: unknown;
  /** A text overrides the client's token; null sends none; leaving it out uses the client's. */
  token?: string | null;
  signal?: AbortSignal;
  cache?: RequestCache;
  timeoutMs?: number;
}

export interface RestClientOptions {
  baseUrl: string;
  accessToken?: string | null;
  /** "omit" unless given: no cookies travel with a backend call. */
  credentials?: RequestCredentials;
  transport?: HttpTransport;
}

/** The front end's one way to call a backend; made per use for one origin. */
export class RestClient {
  #baseUrl: string;
  #accessToken: string | null;
  readonly #credentials: RequestCredentials;
  readonly #transport: HttpTransport;

  constructor(options: RestClientOptions) {
    this.#baseUrl = options.baseUrl.replace(/\/$/, '');
    this.#accessToken = options.accessToken ?? null;
    this.#credentials = options.credentials ?? 'omit';
    this.#transport = options.transport ?? defaultTransport;
  }

  getBaseUrl(): string {
    return this.#baseUrl;
  }

  getAccessToken(): string | null {
    return this.#accessToken;
  }

  setAccessToken(token: string | null): void {
    this.#accessToken = token;
  }

  /** Resolves with the parsed reply; callers check its shape before they rely on it. */
  async request<T = unknown>(request: RestRequest): Promise<T> {
    const url = `${this.#baseUrl}${request.path.startsWith('/') ? '' : '/'}${request.path}`;
    const headers: Record<string, string> = { Accept: 'application/json', ...request.headers };
    const token = request.token === undefined ? this.#accessToken : request.token;
    if (token) headers.Authorization = `Bearer ${token}`;
    const init: RequestInit = { method: request.method ?? 'GET', headers, credentials: this.#credentials };
    if (request.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(request.body);
    }
    if (request.signal) init.signal = request.signal;
    if (request.cache) init.cache = request.cache;

    const response =
      request.timeoutMs === undefined
        ? await this.#transport(url, init)
        : await fetchWithTimeout(url, init, request.timeoutMs, this.#transport);
    const body = parseBody(await response.text());
    if (response.status < 200 || response.status > 299) {
      throw new RestClientError(failureMessage(body, response.status), response.status, body);
    }
    return body as T;
  }
}

function parseBody(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

// A refusal's own words: its error code or its message, whichever the backend sent as text (a member of
// another kind is passed over, not a reason to lose the other).
const failureBodySchema = z.object({
  error: z.string().optional().catch(undefined),
  message: z.string().optional().catch(undefined),
});

/** The most specific text the reply offers, so the screen can show the backend's own words. */
function failureMessage(body: unknown, status: number): string {
  const fields = failureBodySchema.safeParse(body);
  const text = fields.success ? (fields.data.error ?? fields.data.message) : undefined;
  if (text !== undefined) return text;
  if (typeof body === 'string' && body.trim() !== '') return body.trim();
  return `Request failed with status ${status}`;
}
