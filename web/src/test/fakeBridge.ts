import type { NativeBridge } from '../lib/ipc';

type Handler = (value: unknown) => void;

/** A bridge that answers from a table and lets a test push events and channel messages by hand. */
export class FakeBridge implements NativeBridge {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  readonly listeners = new Map<number, { event: string; handler: Handler }>();
  readonly channels = new Map<number, Handler>();
  readonly closedChannels = new Set<number>();
  #nextId = 1;

  constructor(private readonly answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {}

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    return this.answer(cmd, args);
  }

  listen(event: string, handler: Handler): number {
    const id = this.#nextId++;
    this.listeners.set(id, { event, handler });
    return id;
  }

  unlisten(id: number): void {
    this.listeners.delete(id);
  }

  channel(handler: Handler): number {
    const id = this.#nextId++;
    this.channels.set(id, handler);
    return id;
  }

  closeChannel(id: number): void {
    // The handler stays: a message already on its way may still arrive after the page closed the channel.
    this.closedChannels.add(id);
  }

  emit(event: string, payload: unknown): void {
    for (const listener of [...this.listeners.values()]) {
      if (listener.event === event) listener.handler(payload);
    }
  }

  send(channelId: number, message: unknown): void {
    this.channels.get(channelId)?.(message);
  }
}
