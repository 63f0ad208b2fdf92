import { describe, expect, it } from 'vitest';
import { ACKNOWLEDGE_STEP_BYTES, createOutputFlow, LOW_WATERMARK_BYTES } from './outputFlow';

/** An emulator that takes input in only when told, and a desktop whose acknowledgements answer when told. */
function harness() {
  const queued: { bytes: number; processed: () => void }[] = [];
  const acks: number[] = [];
  const answers: (() => void)[] = [];
  const flow = createOutputFlow({
    write: (bytes, processed) => queued.push({ bytes: bytes.length, processed }),
    acknowledge: (sequence) => {
      acks.push(sequence);
      return new Promise<void>((resolve) => answers.push(resolve));
    },
  });
  const process = (count = 1) => {
    for (let i = 0; i < count; i += 1) queued.shift()!.processed();
  };
  const answer = async () => {
    answers.shift()!();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { flow, acks, process, answer };
}

const chunk = (n: number) => new Uint8Array(n);

describe('the output flow', () => {
  it('acknowledges only once what waits in the emulator has fallen to the low watermark', () => {
    const { flow, acks, process } = harness();
    const size = 256 * 1024;
    for (let sequence = 1; sequence <= 4; sequence += 1) flow.write(sequence, chunk(size));
    expect(flow.pendingBytes()).toBe(4 * size);
    process(2); // 512 KiB still wait: above the watermark
    expect(acks).toEqual([]);
    process(1);
    expect(flow.pendingBytes()).toBe(LOW_WATERMARK_BYTES);
    expect(acks).toEqual([3]);
  });

  it('keeps one acknowledgement out at a time and sends the newest once it is answered', async () => {
    const { flow, acks, process, answer } = harness();
    for (let sequence = 1; sequence <= 3; sequence += 1) flow.write(sequence, chunk(ACKNOWLEDGE_STEP_BYTES));
    process(3);
    expect(acks).toEqual([1]);
    await answer();
    expect(acks).toEqual([1, 3]);
  });

  it('waits for a step of output before acknowledging, counts a chunk it could not show, and stops when disposed', () => {
    const { flow, acks, process } = harness();
    flow.write(1, chunk(100));
    process();
    expect(acks).toEqual([]);
    flow.pass(2);
    expect(acks).toEqual([2]);
    flow.dispose();
    flow.write(3, chunk(ACKNOWLEDGE_STEP_BYTES));
    flow.pass(4);
    expect(acks).toEqual([2]);
  });
});
