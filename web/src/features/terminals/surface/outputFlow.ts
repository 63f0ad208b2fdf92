// Paces live output into the emulator. The desktop sends a window's output only while less than its
// window (512 KiB) is unacknowledged; the page acknowledges what the emulator has processed once what
// still waits in the emulator has fallen to the low watermark. So the emulator never holds more than
// about a window of unprocessed input, the page stays quick to answer keys and clicks during a flood,
// and an agent that prints faster than the page can draw is skipped ahead by the desktop instead.

/** The emulator's unprocessed input at or below which the page acknowledges (and so asks for more). */
export const LOW_WATERMARK_BYTES = 128 * 1024;
/** Processed bytes worth an acknowledgement; less waits for more, so slow output costs no extra calls. */
export const ACKNOWLEDGE_STEP_BYTES = 64 * 1024;
/**
 * The most live output the emulator is given at once. It takes each write in one go; in slices it hands
 * the page back to keys and clicks between them, however much output waits.
 */
export const WRITE_SLICE_BYTES = 64 * 1024;
/** How long a refused acknowledgement waits before it is tried again. */
export const ACKNOWLEDGE_RETRY_MS = 1000;

export interface OutputFlowSink {
  /** Writes bytes into the emulator; `processed` runs once the emulator has taken them in. */
  write: (bytes: Uint8Array | string, processed: () => void) => void;
  /** Tells the desktop that output up to `sequence` is shown. */
  acknowledge: (sequence: number) => Promise<void>;
}

export interface OutputFlow {
  /** Live output (or a skipped-ahead snapshot) ending at `sequence`. */
  write: (sequence: number, bytes: Uint8Array, prefix?: string) => void;
  /** A chunk that could not be shown still counts as taken, so the desktop's window does not close on it. */
  pass: (sequence: number) => void;
  /** Bytes written and not yet processed by the emulator. */
  pendingBytes: () => number;
  /** No acknowledgement is sent after this. */
  dispose: () => void;
}

export function createOutputFlow(sink: OutputFlowSink): OutputFlow {
  let pending = 0;
  let processedSequence = 0;
  let acknowledgedSequence = 0;
  let processedSinceAcknowledged = 0;
  let acknowledging = false;
  let disposed = false;

  const acknowledgeIfDue = () => {
    if (disposed || acknowledging) return;
    if (pending > LOW_WATERMARK_BYTES || processedSinceAcknowledged < ACKNOWLEDGE_STEP_BYTES) return;
    if (processedSequence <= acknowledgedSequence) return;
    const sequence = processedSequence;
    const before = { acknowledgedSequence, processedSinceAcknowledged };
    acknowledging = true;
    acknowledgedSequence = sequence;
    processedSinceAcknowledged = 0;
    sink.acknowledge(sequence).then(
      () => {
        acknowledging = false;
        acknowledgeIfDue();
      },
      () => {
        // A refused acknowledgement (terminal access paused for a moment) is tried again: the desktop may be
        // holding output back for it, and nothing else would ask for that output.
        acknowledging = false;
        acknowledgedSequence = before.acknowledgedSequence;
        processedSinceAcknowledged += before.processedSinceAcknowledged;
        setTimeout(acknowledgeIfDue, ACKNOWLEDGE_RETRY_MS);
      },
    );
  };

  const taken = (sequence: number, bytes: number) => {
    if (sequence > processedSequence) processedSequence = sequence;
    processedSinceAcknowledged += bytes;
    acknowledgeIfDue();
  };

  return {
    write(sequence, bytes, prefix) {
      if (disposed) return;
      if (prefix) sink.write(prefix, () => {});
      pending += bytes.length;
      let rest = bytes;
      while (rest.length > WRITE_SLICE_BYTES) {
        sink.write(rest.subarray(0, WRITE_SLICE_BYTES), () => {});
        rest = rest.subarray(WRITE_SLICE_BYTES);
      }
      sink.write(rest, () => {
        pending -= bytes.length;
        taken(sequence, bytes.length);
      });
    },
    pass(sequence) {
      if (!disposed) taken(sequence, ACKNOWLEDGE_STEP_BYTES);
    },
    pendingBytes: () => pending,
    dispose() {
      disposed = true;
    },
  };
}
