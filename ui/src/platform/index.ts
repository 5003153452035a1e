// The one module through which the interface talks to the native host. Every
// command call and event subscription goes through `platform`, so tests swap in
// a fake with `setPlatform` and nothing else in the interface knows how the host
// is reached.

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

interface HostBridge {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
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

export * from "./host";
