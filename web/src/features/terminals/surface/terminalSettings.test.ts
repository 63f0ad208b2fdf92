import { describe, expect, it } from 'vitest';
import { NO_SAVED_OUTPUT_LINE, SKIPPED_OUTPUT_LINE } from './terminalSettings';

describe('notes written into the terminal grid', () => {
  it.each([
    ['no saved output', NO_SAVED_OUTPUT_LINE, '\x1b[38;2;102;107;123mNo output was kept'],
    ['skipped output', SKIPPED_OUTPUT_LINE, '\x1b[0m\r\n\x1b[38;2;102;107;123m… Output skipped'],
  ])('the %s note is drawn in the dim text colour and resets it afterwards', (_, line, start) => {
    expect(line.startsWith(start)).toBe(true);
    expect(line.endsWith('\x1b[0m\r\n')).toBe(true);
  });
});
