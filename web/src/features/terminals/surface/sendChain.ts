// Keystrokes reach the agent in the order typed and one at a time: each write waits for the one before.

export interface SendChain {
  send: (data: string | Uint8Array) => void;
  /** Settles once every write queued so far has finished, whatever its outcome. */
  idle: () => Promise<void>;
}

export function createSendChain(
  write: (data: string | Uint8Array) => Promise<void>,
  outcome: (error: string | null) => void,
): SendChain {
  let last: Promise<void> = Promise.resolve();
  return {
    send(data) {
      last = last.then(() =>
        write(data).then(
          () => outcome(null),
          (error: unknown) => outcome(error instanceof Error ? error.message : String(error)),
        ),
      );
    },
    idle: () => last,
  };
}
