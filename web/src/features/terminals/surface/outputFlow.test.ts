import { describe, expect, it, vi } from 'vitest';
import {
  ACKNOWLEDGE_RETRY_MS,
  ACKNOWLEDGE_STEP_BYTES,
  createOutputFlow,
  LOW_WATERMARK_BYTES,
  WRITE_SLICE_BYTES,
} from './outputFlow';

/** An emulator that takes input in only when told, and a desktop whose acknowledgements answer when told. */
function harness() {
  const queued: { bytes: number; processed: () => void }[] = [];
  const acks: number[] = [];
  const answers: ((refusal?: string) => void)[] = [];
  const flow = createOutputFlow({
    write: (bytes, processed) => queued.push({ bytes: bytes.length, processed }),
    acknowledge: (sequence) => {
      acks.push(sequence);
      return new Promise<void>((resolve, reject) =>
        answers.push((refusal) => (refusal === undefined ? resolve() : reject(new Error(refusal)))),
      );
    },
  });
  const process = (count = 1) => {
    for (let i = 0; i < count; i += 1) queued.shift()!.processed();
  };
  const answer = async (refusal?: string) => {
    answers.shift()!(refusal);
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  return { flow, acks, process, answer };
}

const chunk = (n: number) => new Uint8Array(n);

describe('the output flow', () => {
  it('acknowledges only once what waits in the emulator has fallen to the low watermark', () => {
    const { flow, acks, process } = harness();
    const writes = LOW_WATERMARK_BYTES / WRITE_SLICE_BYTES + 2;
    for (let sequence = 1; sequence <= writes; sequence += 1) flow.write(sequence, chunk(WRITE_SLICE_BYTES));
    expect(flow.pendingBytes()).toBe(writes * WRITE_SLICE_BYTES);
    process(1); // a slice above the watermark still waits
    expect(acks).toEqual([]);
    process(1);
    expect(flow.pendingBytes()).toBe(LOW_WATERMARK_BYTES);
    expect(acks).toEqual([2]);
  });

  it('keeps one acknowledgement out at a time and sends the newest once it is answered', async () => {
    const { flow, acks, process, answer } = harness();
    for (let sequence = 1; sequence <= 3; sequence += 1) flow.write(sequence, chunk(ACKNOWLEDGE_STEP_BYTES));
    process(3 * (ACKNOWLEDGE_STEP_BYTES / WRITE_SLICE_BYTES));
    expect(acks).toEqual([1]);
    await answer();
    expect(acks).toEqual([1, 3]);
  });

  it('tries a refused acknowledgement again a moment later, so output the desktop holds back is not lost', async () => {
    vi.useFakeTimers();
    try {
      const { flow, acks, process, answer } = harness();
      flow.write(1, chunk(ACKNOWLEDGE_STEP_BYTES));
      process(ACKNOWLEDGE_STEP_BYTES / WRITE_SLICE_BYTES);
      expect(acks).toEqual([1]);
      const refused = answer('terminal access is paused');
      await vi.advanceTimersByTimeAsync(0);
      await refused;
      expect(acks).toEqual([1]);
      await vi.advanceTimersByTimeAsync(ACKNOWLEDGE_RETRY_MS);
      expect(acks).toEqual([1, 1]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('hands the emulator a large piece of output in slices and counts it once the last is taken', () => {
    const { flow, acks, process } = harness();
    flow.write(1, chunk(3 * WRITE_SLICE_BYTES + 5));
    process(3);
    expect(flow.pendingBytes()).toBe(3 * WRITE_SLICE_BYTES + 5);
    process(1);
    expect(flow.pendingBytes()).toBe(0);
    expect(acks).toEqual([1]);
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
