// `fetch` for the page through the desktop's own HTTP client: the desktop checks every address against
// the backends it admits and trusts only its embedded root certificates. It behaves as the browser's
// fetch does for a caller, with one difference the desktop decides: redirects are never followed, so a
// 3xx answer arrives as it is (its Location header readable) and the caller chooses whether to go on.
import { z } from 'zod';
import { errorText, invoke } from '../ipc';

const resourceId = z.number().int().nonnegative();
const responseHead = z.object({
  status: z.number().int(),
  statusText: z.string(),
  url: z.string(),
  headers: z.array(z.tuple([z.string(), z.string()])),
});
const bodyChunk = z.string();

function abortError(signal: AbortSignal): unknown {
  // A caller's own reason wins, as with the browser's fetch.
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

function transportError(reason: unknown): TypeError {
  return new TypeError(`Failed to fetch: ${errorText(reason)}`);
}

function toBase64(bytes: Uint8Array): string {
  let text = '';
  // Chunks keep the spread argument list well under engine limits for large bodies.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Statuses whose responses have no body by definition; the Response constructor refuses one with a body.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

function buildResponse(head: z.infer<typeof responseHead>, body: Uint8Array<ArrayBuffer>): Response {
  const response = new Response(NULL_BODY.has(head.status) ? null : body, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  // The constructor cannot set the address; callers read it to learn where the answer came from.
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}

/**
 * Sends the request through the desktop. Resolves with a standard Response; rejects with the signal's
 * reason (an AbortError by default) when aborted, and with a TypeError whose message starts with
 * "Failed to fetch" for anything else that stops the request, the desktop's refusal of the address included.
 */
export async function fetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const request = new Request(input, init);
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortError(signal);

  const bytes = request.body ? new Uint8Array(await request.arrayBuffer()) : null;
  const description = {
    method: request.method,
    url: request.url,
    headers: [...request.headers.entries()],
    body: bytes ? toBase64(bytes) : null,
  };

  let rid: number;
  try {
    rid = await invoke('plugin:http|fetch', { request: description }, resourceId);
  } catch (reason) {
    throw transportError(reason);
  }

  let stage: 'send' | 'body' | 'done' = 'send';
  let onAbort: (() => void) | null = null;
  const aborted = new Promise<never>((_, reject) => {
    if (!signal) return;
    onAbort = () => {
      const cancel = stage === 'send' ? 'plugin:http|fetch_cancel' : 'plugin:http|fetch_cancel_body';
      // The request is being given up: a failure to cancel changes nothing for the caller.
      if (stage !== 'done') invoke(cancel, { rid }).catch(() => {});
      reject(abortError(signal));
    };
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
  });
  // The race below may settle without it; an abort after that must not surface as an unhandled rejection.
  aborted.catch(() => {});

  try {
    const head = await Promise.race([invoke('plugin:http|fetch_send', { rid }, responseHead), aborted]);
    stage = 'body';
    const body = await Promise.race([invoke('plugin:http|fetch_read_body', { rid }, bodyChunk), aborted]);
    stage = 'done';
    return buildResponse(head, fromBase64(body));
  } catch (reason) {
    if (signal?.aborted) throw abortError(signal);
    throw transportError(reason);
  } finally {
    stage = 'done';
    if (signal && onAbort) signal.removeEventListener('abort', onAbort);
  }
}
