import { describe, expect, it } from 'vitest';
import { CaptainDrafts, draftAfterSend } from './captainDrafts';

describe('a Captain draft', () => {
  it.each([
    ['sent as it was', 'Fix the tests', 'Fix the tests', ''],
    ['typed on while it was sent', 'Fix the tests\nthen the docs', 'Fix the tests', 'then the docs'],
    ['changed inside while it was sent', 'Fix all the tests', 'Fix the tests', 'Fix all the tests'],
    ['emptied while it was sent', '', 'Fix the tests', ''],
  ])('%s', (_name, current, sent, left) => expect(draftAfterSend(current, sent)).toBe(left));

  it('keeps what is typed while its send is out, and all of it when the send fails', async () => {
    const drafts = new CaptainDrafts();
    drafts.setText('t1', 'one');
    let deliver!: () => void;
    const first = drafts.send('t1', () => new Promise<void>((resolve) => (deliver = resolve)));
    expect(drafts.get('t1')).toEqual({ text: 'one', sending: true });
    // A second send while one is out does nothing.
    await drafts.send('t1', () => Promise.reject(new Error('not sent twice')));
    drafts.setText('t1', 'one two');
    deliver();
    await first;
    expect(drafts.get('t1')).toEqual({ text: 'two', sending: false });

    await expect(drafts.send('t1', () => Promise.reject(new Error('agent gone')))).rejects.toThrow('agent gone');
    expect(drafts.get('t1')).toEqual({ text: 'two', sending: false });
    expect(drafts.get('t2')).toEqual({ text: '', sending: false });
  });
});
