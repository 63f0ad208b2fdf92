import { MAKER_DOMAIN, SERVERLESS_DOMAIN, presetInfo } from './presets';

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/**
 * The origin a person most likely meant: a bare host is taken as https, any path, query or fragment is
 * dropped. Gives null for an empty text, an unparsable one or a scheme other than http and https.
 */
export function normalizeOrigin(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const url = parseUrl(HAS_SCHEME.test(trimmed) ? trimmed : `https://${trimmed}`);
  if (!url || (url.protocol !== 'https:' && url.protocol !== 'http:')) return null;
  return url.origin;
}

/** Whether this build may talk to the origin: the maker's hosts over https, or this machine over http. */
export function isAllowedOrigin(text: string): boolean {
  const url = parseUrl(text);
  if (!url || url.pathname !== '/' || url.search !== '' || url.hash !== '') return false;
  const host = url.hostname;
  if (url.protocol === 'https:') {
    return host === MAKER_DOMAIN || host.endsWith(`.${MAKER_DOMAIN}`) || host.endsWith(`.${SERVERLESS_DOMAIN}`);
  }
  if (url.protocol === 'http:') return host === 'localhost' || host === '127.0.0.1';
  return false;
}

export type OriginCheck = { ok: true; origin: string } | { ok: false; error: string };

/** Checks what a person typed into the custom-origin field. */
export function validateCustomOrigin(text: string): OriginCheck {
  const origin = normalizeOrigin(text);
  if (origin === null) {
    return { ok: false, error: `Enter a URL like ${presetInfo('test').apiBaseUrl} or http://localhost:3000` };
  }
  if (!isAllowedOrigin(origin)) {
    return {
      ok: false,
      error: `Release builds can only target ${MAKER_DOMAIN}, *.${MAKER_DOMAIN}, *.${SERVERLESS_DOMAIN}, or localhost`,
    };
  }
  return { ok: true, origin };
}

/** The host with its port, as the label and the scope of a custom origin use it. */
export function originHost(origin: string): string {
  return parseUrl(origin)?.host ?? origin;
}

/**
 * The name under which a custom backend's session and cached data are kept. Only characters that are
 * safe in a store key survive, so two origins can only share a scope if their hosts and ports match.
 */
export function customScope(origin: string): string {
  return originHost(origin).replace(/[^A-Za-z0-9.-]/g, '_');
}
