// The interface's one registry of SSH clients, at most one per
// server id; reused while it counts as connected, replaced otherwise.
import { SshClient } from "./sshClient";
import type { AuthMethod } from "./types";

export type PoolListener = () => void;

/** The error of a connection attempt that a disconnect overtook. */
export const CONNECTION_CANCELLED = "Connection cancelled";

export class SshConnectionPool {
  private readonly clients = new Map<string, SshClient>();
  private readonly pending = new Map<string, Promise<SshClient>>();
  private readonly subscribers = new Set<PoolListener>();
  /** Per attempt in flight: whether a disconnect or newer details overtook it. */
  private readonly tickets = new Map<string, { cancelled: boolean; details: string }>();

  /** The server's connected client; connects a new one when there is none that counts as connected. */
  getOrConnect(
    serverId: string,
    host: string,
    port: number,
    username: string,
    auth: AuthMethod,
  ): Promise<SshClient> {
    const existing = this.clients.get(serverId);
    if (existing?.connected) return Promise.resolve(existing);
    // An attempt in flight is joined when it uses the same details; one with
    // older details (a password corrected meanwhile) gives way to a new one.
    const details = JSON.stringify([host, port, username, auth]);
    const inFlight = this.pending.get(serverId);
    const inFlightTicket = this.tickets.get(serverId);
    if (inFlight && inFlightTicket?.details === details) return inFlight;
    if (inFlightTicket) inFlightTicket.cancelled = true;
    const ticket = { cancelled: false, details };
    const attempt = (async () => {
      const stale = this.clients.get(serverId);
      if (stale) {
        await stale.disconnect();
        if (this.clients.get(serverId) === stale) this.clients.delete(serverId);
      }
      const client = new SshClient();
      await client.connect(host, port, username, auth, serverId);
      if (ticket.cancelled) {
        // Disconnected or overtaken while connecting: the latest word holds.
        await client.disconnect();
        throw CONNECTION_CANCELLED;
      }
      this.clients.set(serverId, client);
      this.notify();
      return client;
    })();
    this.pending.set(serverId, attempt);
    this.tickets.set(serverId, ticket);
    const clear = () => {
      if (this.pending.get(serverId) === attempt) this.pending.delete(serverId);
      if (this.tickets.get(serverId) === ticket) this.tickets.delete(serverId);
    };
    attempt.then(clear, clear);
    return attempt;
  }

  /** The mapped client when it counts as connected; otherwise undefined. */
  getClient(serverId: string): SshClient | undefined {
    const client = this.clients.get(serverId);
    return client?.connected ? client : undefined;
  }

  /** A new set of the ids of the servers whose clients count as connected. */
  getConnectedIds(): Set<string> {
    const ids = new Set<string>();
    for (const [id, client] of this.clients) if (client.connected) ids.add(id);
    return ids;
  }

  /** Disconnects and drops the server's client (if any), then notifies; never fails. */
  async disconnectClient(serverId: string): Promise<void> {
    const ticket = this.tickets.get(serverId);
    if (ticket) {
      // The attempt ends disconnected; a later getOrConnect starts anew.
      ticket.cancelled = true;
      this.tickets.delete(serverId);
      this.pending.delete(serverId);
    }
    const client = this.clients.get(serverId);
    if (client) {
      this.clients.delete(serverId);
      await client.disconnect().catch(() => {});
    }
    this.notify();
  }

  /** Registers a change callback; returns the function that removes it. */
  subscribe(callback: PoolListener): () => void {
    this.subscribers.add(callback);
    return () => this.unsubscribe(callback);
  }

  unsubscribe(callback: PoolListener): void {
    this.subscribers.delete(callback);
  }

  private notify(): void {
    for (const callback of [...this.subscribers]) {
      try {
        callback();
      } catch (e) {
        console.error("[pool] subscriber failed", e);
      }
    }
  }
}

/** The page's one pool. */
export const sshPool = new SshConnectionPool();
