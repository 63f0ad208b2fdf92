import { afterEach, describe, expect, it, vi } from 'vitest';
import { openInBrowser } from './openInBrowser';

describe('openInBrowser outside the desktop', () => {
  afterEach(() => vi.restoreAllMocks());

  it('opens a tab cut off from this page, and fails only when the browser blocked it', async () => {
    const tab = { opener: window } as unknown as Window;
    const open = vi.spyOn(window, 'open').mockReturnValueOnce(tab).mockReturnValueOnce(null);
    await expect(openInBrowser('https://zentravo.com/w/1')).resolves.toBeUndefined();
    expect(open).toHaveBeenCalledWith('https://zentravo.com/w/1', '_blank');
    expect(tab.opener).toBeNull();
    await expect(openInBrowser('https://zentravo.com/w/2')).rejects.toThrow('Could not open https://zentravo.com/w/2');
  });
});
