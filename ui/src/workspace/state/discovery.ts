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
import type { DiscoveryHost, SshTab, WorkspaceClient } from "./types";

export const DISCOVERY_INTERVAL_MS = 10_000;
export const CONNECTED_REFRESH_MS = 2_000;
/** Times a refused "Ask each time" password is asked for again in one go. */
export const PASSWORD_TRIES = 5;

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
  private appliedPass = 0;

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
    this.remoteTimer = setInterval(() => void this.discoverRemote(), DISCOVERY_INTERVAL_MS);
    void this.discoverRemote();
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
      for (let refused = false, tries = 0; tries < PASSWORD_TRIES; tries++) {
        try {
          const auth = await ws.resolveAuth(refused ? { ...server, refused } : server);
          if (!auth && server.authType === "passwordPrompt") this.declinedPrompt.add(server.id);
          if (!auth || pass !== this.connectPass || this.userDisconnected.has(server.id)) break;
          await ws.pool.getOrConnect(server.id, server.host, server.port, server.username, auth);
          break;
        } catch (error) {
          // A wrong password typed or stored is not tried again from the cache;
          // a newer pass may already hold newer credentials, which stay.
          if (pass === this.connectPass) ws.forgetAuth(server.id);
          console.warn("Connect failed: " + server.name, errorText(error));
          // A typed password the server refused: the user is asked again, told why.
          refused = server.authType === "passwordPrompt" && isAuthRefused(error);
          if (!refused || pass !== this.connectPass) break;
        }
      }
    }
    ws.refreshConnectedIds(true);
  }

  async discoverRemote(): Promise<void> {
    const ws = this.ws;
    const pass = ++this.remotePass;
    const found: SshTab[] = [];
    const serverProblems: Record<string, string> = {};
    for (const server of ws.servers) {
      const client = ws.getClient(server.id);
      if (!client) continue;
      try {
        found.push(...(await this.listServer(server, client)));
      } catch (error) {
        console.warn("Discovery failed: " + server.name, errorText(error));
      }
      // A server that runs nothing lists no sessions: say why in its entry.
      if (client.problem) serverProblems[server.id] = client.problem;
    }
    // A pass that a newer one has overtaken changes nothing; servers deleted
    // or disconnected meanwhile contribute nothing.
    if (ws.disposed || pass < this.appliedPass) return;
    this.appliedPass = pass;
    const listed = new Set(ws.servers.map((server) => server.id));
    const kept = found.filter((tab) => listed.has(tab.serverId) && ws.getClient(tab.serverId));
    // A session renamed outside keeps its tabs (and their places, the shown
    // one shown): they follow its id to the new name.
    for (const [serverId, from, to] of renamedSessions(ws.snapshot.tabs, kept)) {
      ws.renameSessionIds(serverId, from, to);
    }
    const firstListed = kept.filter((tab) => !this.upgradedServers.has(tab.serverId));
    let openTabIds = upgradeIndexIds(ws.snapshot.openTabIds, firstListed);
    for (const tab of firstListed) this.upgradedServers.add(tab.serverId);
    const contributed = new Set<string>();
    for (const tab of kept) {
      contributed.add(tab.serverId);
      if (!this.autoOpenedServers.has(tab.serverId)) openTabIds = addOpen(openTabIds, tab.id);
    }
    for (const id of contributed) this.autoOpenedServers.add(id);
    ws.update({
      tabs: mergeRemoteTabs(ws.snapshot.tabs, kept, openTabIds),
      openTabIds,
      serverProblems,
    });
  }

  private async listServer(server: ServerRecord, client: WorkspaceClient): Promise<SshTab[]> {
    const found: SshTab[] = [];
    let sessions = await client.tmuxListSessions();
    if (sessions.length === 0 && !this.ensureTried.has(server.id)) {
      this.ensureTried.add(server.id);
      const size = this.ws.terminal?.fit() ?? { cols: 120, rows: 40 };
      await client.tmuxEnsureSession(size.cols, size.rows).catch(() => {});
    }
    sessions = await client.tmuxListSessions();
    for (const session of sessions) {
      for (const w of await client.tmuxListWindows(session)) {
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
