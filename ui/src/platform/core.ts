// The platform's core: how the interface reaches the native host. Every
// command call and event subscription goes through `platform`, so tests swap in
// a fake with `setPlatform` and nothing else in the interface knows how the host
// is reached. The host operations (./host) are built on it.

export type UnlistenFn = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface Platform {
  /** Calls a host command; rejects with the host's plain error string. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a broadcast event; resolves to the function that ends it. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  /** Whether a native host is present (false in a plain browser or a test). */
  readonly isDesktop: boolean;
}

/** Called after an event of an output stream has reached every listener. */
export type FlowHook = (stream: number, bytes: number, generation: number) => void;

export interface HostBridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
  onFlow?(hook: FlowHook): void;
}

declare global {
  interface Window {
    __PLOVRIN__?: HostBridge;
  }
}

function hostBridge(): HostBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__PLOVRIN__;
}

const noHost = (cmd: string) => Promise.reject(`Command ${cmd} not found`);

/** The platform of the running page: the native host when there is one. */
export const nativePlatform: Platform = {
  invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
    const host = hostBridge();
    return (host ? host.invoke(cmd, args) : noHost(cmd)) as Promise<T>;
  },
  async listen<T>(event: string, handler: EventHandler<T>) {
    const host = hostBridge();
    if (!host) return () => {};
    const id = host.listen(event, handler as (p: unknown) => void);
    return () => host.unlisten(id);
  },
  get isDesktop() {
    return hostBridge() !== undefined;
  },
};

/** What the page acknowledges at once, without waiting for a pause. */
export const ACK_BATCH = 128 * 1024;
export const ACK_COMMAND = "__plovrin_ack";

/**
 * Acknowledges stream output to the host once the listeners have taken it
 * (they write it into the terminal at once, or drop it for a tab not shown):
 * the host holds back a stream's producer while too much is unacknowledged.
 * Batched: at ACK_BATCH bytes, or when the events of this turn have run.
 */
export function acknowledgeFlow(
  host: HostBridge,
  later: (fn: () => void) => void = (fn) => setTimeout(fn, 0),
): void {
  const unacked = new Map<number, number>();
  let generation = 0;
  let total = 0;
  let scheduled = false;
  const flush = () => {
    scheduled = false;
    if (unacked.size === 0) return;
    const acks = [generation];
    for (const [stream, bytes] of unacked) acks.push(stream, bytes);
    unacked.clear();
    total = 0;
    host.invoke(ACK_COMMAND, acks).catch(() => {});
  };
  host.onFlow?.((stream, bytes, gen) => {
    if (gen !== generation) {
      flush();
      generation = gen;
    }
    unacked.set(stream, (unacked.get(stream) ?? 0) + bytes);
    total += bytes;
    if (total >= ACK_BATCH) {
      flush();
    } else if (!scheduled) {
      scheduled = true;
      later(flush);
    }
  });
}

const bridgeAtLoad = hostBridge();
if (bridgeAtLoad) acknowledgeFlow(bridgeAtLoad);

let current: Platform = nativePlatform;

export function setPlatform(next: Platform): void {
  current = next;
}

export const platform: Platform = {
  invoke: (cmd, args) => current.invoke(cmd, args),
  listen: (event, handler) => current.listen(event, handler),
  get isDesktop() {
    return current.isDesktop;
  },
};

export const invoke = platform.invoke;
export const listen = platform.listen;
