// Keeps the tab list in step with the tmux sessions on the connected servers
// and locally, and connects the servers that are to be connected.
import { localTmux, type LocalTmuxSession } from "../../local";
import { isAuthRefused } from "../../remote/types";
import { isOwnSession } from "../../tmux/ownSessions";
import { errorText } from "./errors";
import {
  addOpen,
  mergeLocalTabs,
  mergeRemoteTabs,
  renamedSessions,
  sshTabId,
  upgradeIndexIds,
} from "./tabs";
import type { ServerRecord } from "../../store";
import type { DiscoveryHost, SshTab, TabRecord, WorkspaceClient } from "./types";

export const DISCOVERY_INTERVAL_MS = 10_000;
export const CONNECTED_REFRESH_MS = 2_000;
/** Times a refused "Ask each time" password is asked for again in one go. */
export const PASSWORD_TRIES = 5;
/** How long the automatic connection waits for one server before it goes on to the next. */
export const CONNECT_WAIT_MS = 3_000;

interface Listed {
  seq: number;
  client: WorkspaceClient;
  tabs: SshTab[] | null;
  problem: string | null;
}

const sshTabsOf = (tabs: readonly TabRecord[], serverId: string): SshTab[] =>
  tabs.filter((t): t is SshTab => t.type === "ssh" && t.serverId === serverId);

const sameSet = (a: ReadonlySet<string>, b: ReadonlySet<string>) =>
  a.size === b.size && [...a].every((x) => b.has(x));

export class Discovery {
  /** Servers on which a tmux session of our own was already tried. */
  readonly ensureTried = new Set<string>();
  /** Servers whose windows were already opened once. */
  readonly autoOpenedServers = new Set<string>();
  /** Servers whose stored index-based open ids were already converted (once a page). */
  private readonly upgradedServers = new Set<string>();
  private remoteTimer: ReturnType<typeof setInterval> | null = null;
  private localTimer: ReturnType<typeof setInterval> | null = null;
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private running = false;
  private connectPass = 0;
  /**
   * "Ask each time" servers whose password prompt the user cancelled: the
   * automatic passes leave them alone until the user asks to connect.
   */
  private readonly declinedPrompt = new Set<string>();
  /** Servers the user disconnected during the running automatic pass. */
  private readonly userDisconnected = new Set<string>();
  private remotePass = 0;
  /** Per server: the listing still running, on the client it asked. */
  private readonly listing = new Map<string, { client: WorkspaceClient; done: Promise<void> }>();
  /** Per server: the listing asked for while one was running, on the client it asks. */
  private readonly queued = new Map<string, { client: WorkspaceClient; done: Promise<void> }>();
  /** Per server: its latest answer (tabs, or null when it did not answer). */
  private readonly listed = new Map<string, Listed>();

  constructor(private readonly ws: DiscoveryHost) {}

  start(): void {
    this.running = true;
    this.refreshTimer = setInterval(() => this.ws.refreshConnectedIds(false), CONNECTED_REFRESH_MS);
    this.localTimer = setInterval(() => void this.discoverLocal(), DISCOVERY_INTERVAL_MS);
    void this.discoverLocal();
    this.restartRemote();
  }

  stop(): void {
    this.running = false;
    for (const t of [this.remoteTimer, this.localTimer, this.refreshTimer]) {
      if (t !== null) clearInterval(t);
    }
    this.remoteTimer = this.localTimer = this.refreshTimer = null;
  }

  /** A pass now and the 10-s timer started anew. */
  restartRemote(): void {
    if (!this.running) return;
    if (this.remoteTimer !== null) clearInterval(this.remoteTimer);
    this.remoteTimer = setInterval(() => void this.passRemote(false), DISCOVERY_INTERVAL_MS);
    void this.passRemote(false);
  }

  serversChanged(): void {
    this.restartRemote();
    if (this.running) void this.autoConnect();
  }

  /** The user asked to connect the server: its password may be asked for again. */
  userConnects(serverId: string): void {
    this.declinedPrompt.delete(serverId);
  }

  /** The user disconnected the server: a pass under way leaves it disconnected. */
  forget(serverId: string): void {
    this.ensureTried.delete(serverId);
    this.autoOpenedServers.delete(serverId);
    this.userDisconnected.add(serverId);
  }

  /**
   * Connects, one after another, the servers that are to be connected. Each
   * next server comes from the latest list; a newer pass takes over.
   */
  async autoConnect(): Promise<void> {
    const ws = this.ws;
    const pass = ++this.connectPass;
    this.userDisconnected.clear();
    if (ws.servers.length === 0) return;
    const tried = new Set<string>();
    for (;;) {
      if (ws.disposed || pass !== this.connectPass) return;
      const server = ws.servers.find((s) => !tried.has(s.id));
      if (!server) break;
      tried.add(server.id);
      if (server.autoConnect === false || ws.getClient(server.id)) continue;
      if (this.userDisconnected.has(server.id) || this.declinedPrompt.has(server.id)) continue;
      const failed = (error: unknown) => {
        // A wrong password typed or stored is not tried again from the cache;
        // a newer pass may already hold newer credentials, which stay.
        if (pass === this.connectPass) ws.forgetAuth(server.id);
        console.warn("Connect failed: " + server.name, errorText(error));
      };
      for (let refused = false, tries = 0; tries < PASSWORD_TRIES; tries++) {
        let auth: Awaited<ReturnType<typeof ws.resolveAuth>>;
        try {
          auth = await ws.resolveAuth(refused ? { ...server, refused } : server);
        } catch (error) {
          failed(error);
          break;
        }
        if (!auth && server.authType === "passwordPrompt") this.declinedPrompt.add(server.id);
        if (!auth || pass !== this.connectPass || this.userDisconnected.has(server.id)) break;
        const attempt = ws.pool
          .getOrConnect(server.id, server.host, server.port, server.username, auth)
          .then(
            () => ({ ok: true as const }),
            (error: unknown) => {
              failed(error);
              return { ok: false as const, error };
            },
          );
        // A connection that has not stood within CONNECT_WAIT_MS (a server that
        // does not answer) holds up the servers after it no longer: the pass
        // goes on, and the connection is counted once it stands.
        let timer: ReturnType<typeof setTimeout> | undefined;
        const waited = new Promise<"late">((resolve) => {
          timer = setTimeout(() => resolve("late"), CONNECT_WAIT_MS);
        });
        const outcome = await Promise.race([attempt, waited]);
        clearTimeout(timer);
        if (outcome === "late") {
          void attempt.then((late) => {
            if (late.ok && !ws.disposed) ws.refreshConnectedIds(true);
          });
          break;
        }
        if (outcome.ok) break;
        // A typed password the server refused: the user is asked again, told why.
        refused = server.authType === "passwordPrompt" && isAuthRefused(outcome.error);
        if (!refused || pass !== this.connectPass) break;
      }
    }
    ws.refreshConnectedIds(true);
  }

  /**
   * One remote pass: each connected server is listed on its own, and the tab
   * list is merged as each one answers, so a server that does not answer
   * holds up no other. A server whose listing is still running is not asked
   * twice at once: the timer's passes wait for that listing, while a pass
   * asked for after a change (a new window, a rename) gets one that starts
   * when it ends, so that it sees the change. Resolves once every server
   * asked has answered (or failed).
   */
  async discoverRemote(): Promise<void> {
    return this.passRemote(true);
  }

  private async passRemote(fresh: boolean): Promise<void> {
    const ws = this.ws;
    const passes: Promise<void>[] = [];
    for (const server of ws.servers) {
      const client = ws.getClient(server.id);
      if (!client) continue;
      const running = this.listing.get(server.id);
      if (running?.client !== client) {
        passes.push(this.listOn(server, client));
      } else if (!fresh) {
        passes.push(running.done);
      } else {
        // At most one listing waits behind the running one on each server.
        let next = this.queued.get(server.id);
        if (next?.client !== client) {
          const entry = {
            client,
            done: running.done.then(() => {
              if (this.queued.get(server.id) === entry) this.queued.delete(server.id);
              if (ws.disposed || ws.getClient(server.id) !== client) return;
              const now = this.listing.get(server.id);
              return now?.client === client ? now.done : this.listOn(server, client);
            }),
          };
          this.queued.set(server.id, entry);
          next = entry;
        }
        passes.push(next.done);
      }
    }
    if (passes.length === 0) this.apply();
    await Promise.all(passes);
  }

  /** Lists one server and merges its answer; resolves once merged. */
  private listOn(server: ServerRecord, client: WorkspaceClient): Promise<void> {
    const seq = ++this.remotePass;
    const done = this.listServer(server, client).then(
      (tabs): Listed => ({ seq, client, tabs, problem: client.problem ?? null }),
      (error): Listed => {
        console.warn("Discovery failed: " + server.name, errorText(error));
        return { seq, client, tabs: null, problem: client.problem ?? null };
      },
    );
    const entry = {
      client,
      done: done.then((listed) => {
        if (this.listing.get(server.id) === entry) this.listing.delete(server.id);
        const last = this.listed.get(server.id);
        // An answer that a newer one overtook changes nothing.
        if (last && last.seq > listed.seq) return;
        this.listed.set(server.id, listed);
        this.apply();
      }),
    };
    this.listing.set(server.id, entry);
    return entry.done;
  }

  /**
   * The tab list from each server's latest answer, in the saved order: a
   * server whose listing failed keeps the tabs it had; servers deleted or
   * disconnected contribute nothing.
   */
  private apply(): void {
    const ws = this.ws;
    if (ws.disposed) return;
    const kept: SshTab[] = [];
    const serverProblems: Record<string, string> = {};
    const silent = new Set<string>();
    const fresh: SshTab[] = [];
    for (const server of ws.servers) {
      const client = ws.getClient(server.id);
      const listed = this.listed.get(server.id);
      if (!client || !listed || listed.client !== client) {
        // Not connected, or not answered yet on this connection: tabs it had stay.
        if (client) kept.push(...sshTabsOf(ws.snapshot.tabs, server.id));
        continue;
      }
      // A server that runs nothing lists no sessions: say why in its entry.
      if (listed.problem) serverProblems[server.id] = listed.problem;
      if (listed.tabs === null) {
        if (!listed.problem) silent.add(server.id);
        kept.push(...sshTabsOf(ws.snapshot.tabs, server.id));
      } else {
        kept.push(...listed.tabs);
        fresh.push(...listed.tabs);
      }
    }
    for (const id of this.listed.keys()) {
      if (!ws.servers.some((server) => server.id === id)) this.listed.delete(id);
    }
    // A session renamed outside keeps its tabs (and their places, the shown
    // one shown): they follow its id to the new name. Only servers that
    // answered are renamed, so the tabs kept as they were stay as they were.
    for (const [serverId, from, to] of renamedSessions(ws.snapshot.tabs, fresh)) {
      ws.renameSessionIds(serverId, from, to);
    }
    const firstListed = fresh.filter((tab) => !this.upgradedServers.has(tab.serverId));
    let openTabIds = upgradeIndexIds(ws.snapshot.openTabIds, firstListed);
    for (const tab of firstListed) this.upgradedServers.add(tab.serverId);
    const contributed = new Set<string>();
    for (const tab of fresh) {
      contributed.add(tab.serverId);
      if (!this.autoOpenedServers.has(tab.serverId)) openTabIds = addOpen(openTabIds, tab.id);
    }
    for (const id of contributed) this.autoOpenedServers.add(id);
    const silentServers = sameSet(silent, ws.snapshot.silentServers)
      ? ws.snapshot.silentServers
      : silent;
    ws.update({
      tabs: mergeRemoteTabs(ws.snapshot.tabs, kept, openTabIds),
      openTabIds,
      serverProblems,
      silentServers,
    });
  }

  /** The server's tabs; fails when the server did not answer its listing. */
  private async listServer(server: ServerRecord, client: WorkspaceClient): Promise<SshTab[]> {
    let listing = await client.tmuxListing();
    if (listing.length === 0 && !this.ensureTried.has(server.id)) {
      this.ensureTried.add(server.id);
      const size = this.ws.terminal?.fit() ?? { cols: 120, rows: 40 };
      await client.tmuxEnsureSession(size.cols, size.rows).catch(() => {});
      listing = await client.tmuxListing();
    }
    const found: SshTab[] = [];
    for (const { session, windows } of listing) {
      for (const w of windows) {
        found.push({
          id: sshTabId(server.id, session.name, w.id ?? w.index),
          type: "ssh",
          serverId: server.id,
          sessionName: session.name,
          windowIndex: w.index,
          ...(w.id ? { windowId: w.id } : {}),
          windowName: w.name,
          serverName: server.name,
          ...(session.id ? { tmuxSessionId: session.id } : {}),
          ...(session.pid ? { tmuxPid: session.pid } : {}),
        });
      }
    }
    return found;
  }

  async discoverLocal(): Promise<void> {
    let sessions: LocalTmuxSession[];
    try {
      sessions = await localTmux.listSessions();
    } catch {
      return;
    }
    if (this.ws.disposed || !Array.isArray(sessions)) return;
    const tabs = this.ws.snapshot.tabs;
    const next = mergeLocalTabs(
      tabs,
      sessions.map((s) => s.name).filter((name) => !isOwnSession(name)),
      this.ws.snapshot.openTabIds,
    );
    if (next.length !== tabs.length || next.some((t, i) => t !== tabs[i])) {
      this.ws.update({ tabs: next });
    }
  }
}
