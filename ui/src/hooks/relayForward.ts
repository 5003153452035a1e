// Agents on a server post their hook events to the snippet's address, which
// there is the server's own loopback. While a server is connected, the server
// listens on that address and each post travels over the application's SSH
// connection to the relay beside the application (`ssh_forward_relay`), so
// the snippet is the same for every machine. The forward reaches the relay's
// hook socket, which answers hook posts and nothing else: any user of the
// server can connect to the port. This module asks for that forward on every
// new connection while the user has a hook token (without one there is
// nothing to post), and keeps its outcome per server for the hooks page and
// the sidebar. A port the server would not give is asked for again now and
// then, so a connection takes the forward over once the one holding it (an
// earlier connection of ours, another program) lets go.
import { useSyncExternalStore } from "react";
import { forwardRelay } from "../remote";

export interface ForwardPlan {
  /** "127.0.0.1:8787": the snippet's host and port, as the server sees them. */
  address: string;
  remotePort: number;
}

export type ForwardState = "starting" | "forwarding" | "unavailable" | "failed";

export interface ForwardStatus {
  state: ForwardState;
  /** The SSH session the forward belongs to. */
  sessionId: string;
  /** Why it failed ("failed" only): the native error text. */
  error?: string;
}

/** The part of the connection pool this module reads. */
export interface ForwardPool {
  getConnectedIds(): Set<string>;
  getClient(serverId: string): { sessionId: string | undefined } | undefined;
  subscribe(callback: () => void): () => void;
}

/** Asks a session's server for the forward (`forwardRelay` of ../remote). */
type Ask = (sessionId: string, remotePort: number) => Promise<{ status: string }>;

/**
 * A refused port is asked for again after these waits before it counts as
 * unavailable: the listener of a connection that has just ended (a reconnect,
 * a reloaded page) may still hold it on the server for a moment.
 */
export const UNAVAILABLE_RETRIES_MS = [1000, 3000];
/** A port still refused after those is asked for again this often, without a word. */
export const TAKEOVER_MS = 5000;

const isLoopback = (host: string) =>
  host === "localhost" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);

function parse(url: string | undefined): URL | null {
  try {
    return url ? new URL(url) : null;
  } catch {
    return null;
  }
}

const portOf = (url: URL) => Number(url.port || (url.protocol === "https:" ? 443 : 80));

/**
 * The forward that the snippet's address calls for, or null when none is
 * needed or possible: the snippet posts elsewhere than a loopback address
 * (a relay hosted on the network), or the relay is not on this machine.
 * The forward's target is the relay's hook socket, which the host finds.
 */
export function forwardPlan(notifyHookUrl: string, relayUrl?: string): ForwardPlan | null {
  const notify = parse(notifyHookUrl);
  if (!notify || notify.protocol !== "http:" || !isLoopback(notify.hostname)) return null;
  const relay = parse(relayUrl) ?? notify;
  if (!isLoopback(relay.hostname)) return null;
  const remotePort = portOf(notify);
  return { address: `${notify.hostname}:${remotePort}`, remotePort };
}

export class RelayForwards {
  private readonly statuses = new Map<string, ForwardStatus>();
  private readonly listeners = new Set<() => void>();
  private snapshot: ReadonlyMap<string, ForwardStatus> = new Map();
  private pool: ForwardPool | null = null;
  private wanted = false;

  constructor(
    readonly plan: ForwardPlan | null,
    private readonly askServer: Ask = forwardRelay,
    private readonly retriesMs: readonly number[] = UNAVAILABLE_RETRIES_MS,
    private readonly takeoverMs: number = TAKEOVER_MS,
  ) {}

  /**
   * Whether servers get the forward: only while the user has a hook token
   * and has not gone on without hooks. Turned on, every connected server is
   * asked; turned off, no further forward is asked for (one a connection
   * has already goes with that connection).
   */
  setWanted(wanted: boolean): void {
    if (this.wanted === wanted) return;
    this.wanted = wanted;
    this.publish();
    this.sync();
  }

  /** Whether forwards are asked for now. */
  isWanted(): boolean {
    return this.wanted;
  }

  /** Asks for the forward on each server the pool connects, until the returned function is called. */
  follow(pool: ForwardPool): () => void {
    this.pool = pool;
    const unsubscribe = pool.subscribe(() => this.sync());
    this.sync();
    return () => {
      unsubscribe();
      if (this.pool === pool) this.pool = null;
    };
  }

  /** The forward of a connected server's current session, if any was asked for. */
  get(serverId: string): ForwardStatus | undefined {
    const status = this.statuses.get(serverId);
    const sessionId = this.pool?.getClient(serverId)?.sessionId;
    return status && status.sessionId === sessionId ? status : undefined;
  }

  /** Every server's status (a new map after each change). */
  getSnapshot = (): ReadonlyMap<string, ForwardStatus> => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Asks again for a server whose forward could not be had (the port may be free now). */
  retry(serverId: string): void {
    const status = this.get(serverId);
    if (status && (status.state === "unavailable" || status.state === "failed"))
      this.start(serverId, status.sessionId);
  }

  private sync(): void {
    const pool = this.pool;
    if (!pool || !this.plan) return;
    const connected = pool.getConnectedIds();
    let changed = false;
    for (const id of [...this.statuses.keys()]) {
      if (!connected.has(id)) {
        this.statuses.delete(id);
        changed = true;
      }
    }
    if (changed) this.publish();
    if (!this.wanted) return;
    for (const id of connected) {
      const sessionId = pool.getClient(id)?.sessionId;
      if (sessionId !== undefined && this.statuses.get(id)?.sessionId !== sessionId)
        this.start(id, sessionId);
    }
  }

  private ask(sessionId: string): Promise<{ status: string }> {
    return this.askServer(sessionId, this.plan!.remotePort);
  }

  private start(serverId: string, sessionId: string, attempt = 0): void {
    if (!this.plan) return;
    const status: ForwardStatus = { state: "starting", sessionId };
    this.set(serverId, status);
    this.ask(sessionId).then(
      (answer) => {
        if (answer?.status === "forwarding")
          return this.settle(serverId, status, { state: "forwarding", sessionId });
        const wait = this.retriesMs[attempt];
        if (wait === undefined) {
          const unavailable: ForwardStatus = { state: "unavailable", sessionId };
          this.settle(serverId, status, unavailable);
          return this.takeOverLater(serverId, unavailable);
        }
        setTimeout(() => {
          if (this.statuses.get(serverId) === status) this.start(serverId, sessionId, attempt + 1);
        }, wait);
      },
      (err: unknown) =>
        this.settle(serverId, status, { state: "failed", sessionId, error: String(err) }),
    );
  }

  // Asks again, quietly, for as long as the port stays refused on this
  // session: what holds it may let go (an earlier connection that dropped).
  private takeOverLater(serverId: string, unavailable: ForwardStatus): void {
    const current = () =>
      this.statuses.get(serverId) === unavailable &&
      this.pool?.getClient(serverId)?.sessionId === unavailable.sessionId;
    setTimeout(() => {
      if (!current()) return;
      this.ask(unavailable.sessionId).then(
        (answer) => {
          if (!current()) return;
          if (answer?.status === "forwarding")
            return this.set(serverId, { state: "forwarding", sessionId: unavailable.sessionId });
          this.takeOverLater(serverId, unavailable);
        },
        // The connection itself failed: its end is reported by the pool.
        () => {},
      );
    }, this.takeoverMs);
  }

  // The answer of an attempt that a newer one (a new session, a retry) has
  // replaced changes nothing.
  private settle(serverId: string, attempt: ForwardStatus, status: ForwardStatus): void {
    if (this.statuses.get(serverId) !== attempt) return;
    if (status.state === "failed") console.warn("[hooks] forward failed", serverId, status.error);
    this.set(serverId, status);
  }

  private set(serverId: string, status: ForwardStatus): void {
    this.statuses.set(serverId, status);
    this.publish();
  }

  private publish(): void {
    this.snapshot = new Map(this.statuses);
    for (const listener of [...this.listeners]) listener();
  }
}

/** The store's statuses, re-rendering on every change. */
export function useForwardStatuses(store: RelayForwards): ReadonlyMap<string, ForwardStatus> {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}
