// Shortcut labels name the keys of the keyboard the person has: the Command key on a Mac, Ctrl elsewhere.
// The handlers accept either modifier everywhere; only the words shown differ.

/** The platform text the web view reports, or empty outside a browser. */
function currentPlatform(): string {
  if (typeof navigator === 'undefined') return '';
  const hinted = (navigator as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform;
  return navigator.platform || hinted || '';
}

export function isMacPlatform(platform: string = currentPlatform()): boolean {
  return /mac|iphone|ipad|ipod/i.test(platform);
}

/** The label of the shortcut that toggles the environment sheet. */
export function environmentShortcut(platform: string = currentPlatform()): string {
  return isMacPlatform(platform) ? '⌘⇧E' : 'Ctrl+Shift+E';
}
