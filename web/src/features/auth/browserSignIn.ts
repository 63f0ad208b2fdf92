/** A fresh value that ties the browser's answer to the sign-in this app started. */
export function makeOAuthState(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  let tail = '';
  for (let i = 0; i < 10; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}_${tail}`;
}

export function googleStartUrl(apiBaseUrl: string, redirectUri: string, state: string): string {
  const query = new URLSearchParams([
    ['redirect_uri', redirectUri],
    ['state', state],
  ]);
  return `${apiBaseUrl.replace(/\/$/, '')}/auth/mobile/start-google?${query.toString()}`;
}

/** Where the browser sends its answer: the line's own scheme, which the desktop receives as a deep link. */
export function authRedirectUri(scheme: string): string {
  return `${scheme}://auth/callback`;
}
