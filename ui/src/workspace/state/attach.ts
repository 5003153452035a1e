// Connects the one terminal to the active tab and routes input, output and
// size through the tab's attachment (sshAttachment.ts, localAttachment.ts).
// Input is routed by when it was pressed: each key goes to the tab that was
// shown at its time stamp, even when the page handles a tab switch before
// keys that were already queued.
import type { TabRecord } from "./types";
import { log, type Attachment, type AttachStep } from "./attachment";
import { LocalAttachment, type LocalAttachmentHost } from "./localAttachment";
import { LocalScreens } from "./localScreens";
import { SshAttachment } from "./sshAttachment";
import type { AttachHost, LocalTab, WorkspaceClient } from "./types";

/** Keystrokes held while the shown tab attaches, at most (a paste included). */
const PENDING_INPUT_MAX = 1 << 20;
/** Tab switches remembered for routing late keys. */
const SWITCHES_KEPT = 64;

interface Shown {
  tab: TabRecord;
  attachment: Attachment;
  /** The attach step has reached the session: input goes straight to it. */
  ready: boolean;
  /** The step is under way. */
  pending: boolean;
}

export class Attacher {
  private ssh = new Map<string, SshAttachment>();
  private local = new Map<string, LocalAttachment>();
  private shown: Shown | null = null;
  /** Keys for the shown tab while it attaches; sent once it is ready. */
  private pendingInput: string[] = [];
  private pendingBytes = 0;
  /** Which tab was shown from which input time stamp on, oldest first. */
  private switches: { at: number; tabId: string | null }[] = [];
  /** The latest time stamp of an input event the page has seen. */
  private lastInput = 0;
  private stepAbort: AbortController | null = null;
  private generation = 0;
  /** Kept screens of plain local shells. */
  readonly screens = new LocalScreens(() => this.ws.terminal);

  constructor(private readonly ws: AttachHost) {}

  dispose(): void {
    for (const attachment of this.local.values()) attachment.dispose();
    this.local.clear();
  }

  // ---- what is attached -------------------------------------------------------

  /** The tab the terminal is attached to, or being attached to. */
  get attachedTabId(): string | null {
    return this.shown?.tab.id ?? null;
  }

  /** The client whose shell takes input, once the shown SSH tab is attached. */
  get activeSshClient(): WorkspaceClient | null {
    const s = this.shown;
    return s?.ready && s.attachment instanceof SshAttachment ? s.attachment.client : null;
  }

  /** The local session that takes input, once the shown local tab is attached. */
  get activeLocalSessionId(): string | null {
    const s = this.shown;
    return s?.ready && s.attachment instanceof LocalAttachment ? s.attachment.session : null;
  }

  /** The SSH client of the tab shown, already while it attaches; null for a local tab or none. */
  get shownRemote(): WorkspaceClient | null {
    const a = this.shown?.attachment;
    return a instanceof SshAttachment ? a.client : null;
  }

  /** The id of the tab shown (attached or attaching). */
  get shownTabId(): string | null {
    return this.shown?.tab.id ?? null;
  }

  // ---- the attach step --------------------------------------------------------

  /** An input event's time stamp (keys, clicks): switches and keys are placed by these. */
  sawInput(stamp: number): void {
    if (stamp > this.lastInput) this.lastInput = stamp;
  }

  private switchedTo(tabId: string | null): void {
    const last = this.switches.at(-1);
    if (last && last.tabId === tabId) return;
    // A switch made by a click or key sits at that event's time; one made by
    // the page itself (a tab gone, a dialog's answer) after all input seen.
    this.switches.push({ at: this.lastInput, tabId });
    if (this.switches.length > SWITCHES_KEPT) this.switches.shift();
  }

  /** The tab shown when input of this time stamp was pressed. */
  private tabShownAt(stamp: number): string | null | undefined {
    for (let i = this.switches.length - 1; i >= 0; i--) {
      if (this.switches[i].at <= stamp) return this.switches[i].tabId;
    }
    return undefined;
  }

  /** The attach step; a newer step overtakes an older one at its next wait. */
  async attach(): Promise<void> {
    const ws = this.ws;
    this.closeGoneSessions();
    const activeId = ws.snapshot.activeTabId;
    if (activeId === null) {
      this.detach();
      return;
    }
    const terminal = ws.terminal;
    if (!terminal) return;
    const tab = ws.findTab(activeId);
    if (!tab) return;
    const s = this.shown;
    if (s && s.tab.id === tab.id && s.attachment.serves(tab) && (s.pending || s.attachment.alive)) {
      s.tab = tab;
      return;
    }

    const gen = ++this.generation;
    this.stepAbort?.abort();
    const abort = new AbortController();
    this.stepAbort = abort;
    const step: AttachStep = {
      signal: abort.signal,
      current: () => gen === this.generation && !ws.disposed,
    };
    this.switchedTo(tab.id);
    const previous = s && s.tab.id !== tab.id ? s : null;
    const attachment = this.attachmentFor(tab);
    if (s && s.attachment !== attachment) s.attachment.hide();
    // Keys held for the same tab (attached anew) stay; a tab that gives way takes its own.
    if (previous || !s) this.handOver(previous);
    const size = this.screens.present(tab);
    // Showing a kept screen renews the view, whose new handle attaches at
    // once: that newer step stands.
    if (!step.current()) return;
    if (!attachment) {
      // Typing into a tab whose server is not connected reaches no session.
      this.shown = null;
      log("not connected", tab.id);
      return;
    }
    const shown: Shown = { tab, attachment, ready: false, pending: true };
    this.shown = shown;
    log("attach", tab.id, `${size.cols}x${size.rows}`);
    const ok = await attachment.show(tab, size, step);
    if (!step.current()) return;
    shown.pending = false;
    if (!ok) {
      // Nothing stays attached: the next visit attaches anew.
      this.shown = null;
      this.dropPending("attach failed");
      return;
    }
    shown.ready = true;
    const typed = this.pendingInput;
    this.pendingInput = [];
    this.pendingBytes = 0;
    for (const text of typed) attachment.write(shown.tab, text);
  }

  /**
   * Our tmux client leaves a session that has no tab any more (killed, or
   * gone from the server's listing): our own session would keep its windows
   * running.
   */
  private closeGoneSessions(): void {
    const live = new Set<string>();
    for (const t of this.ws.snapshot.tabs) {
      live.add(t.type === "ssh" ? `${t.serverId}:${t.sessionName}` : t.id);
    }
    for (const [key, ssh] of this.ssh) {
      if (live.has(key)) continue;
      this.ssh.delete(key);
      ssh.close();
    }
    for (const [id, local] of this.local) {
      if (!local.reattaches || live.has(id)) continue;
      this.local.delete(id);
      local.close();
    }
  }

  /** Keys held for a tab that gives way go to it still, through its attachment. */
  private handOver(previous: Shown | null): void {
    const typed = this.pendingInput;
    this.pendingInput = [];
    this.pendingBytes = 0;
    if (!previous || typed.length === 0) return;
    for (const text of typed) previous.attachment.write(previous.tab, text);
  }

  private dropPending(why: string): void {
    if (this.pendingBytes > 0) log("input dropped", why, this.pendingBytes);
    this.pendingInput = [];
    this.pendingBytes = 0;
  }

  /** No tab is shown: input and output of every session go nowhere. */
  private detach(): void {
    this.generation++;
    this.stepAbort?.abort();
    this.stepAbort = null;
    this.switchedTo(null);
    const s = this.shown;
    this.shown = null;
    s?.attachment.hide();
    this.handOver(s);
    // A plain shell's screen keeps its output; the view draws none.
    if (this.screens.shown !== null) this.screens.show(null);
  }

  /** The tab's attachment; for SSH, one per session on the server's current client. */
  private attachmentFor(tab: TabRecord): Attachment | null {
    if (tab.type === "local") {
      let local = this.local.get(tab.id);
      if (!local) {
        local = new LocalAttachment(tab.id, tab, this.localHost, this.screens);
        this.local.set(tab.id, local);
      }
      return local;
    }
    const client = this.ws.getClient(tab.serverId);
    if (!client) return null;
    const key = `${tab.serverId}:${tab.sessionName}`;
    let ssh = this.ssh.get(key);
    if (!ssh || ssh.client !== client) {
      ssh = new SshAttachment(client, tab.serverId, tab.sessionName, this.localHost, () =>
        this.ws.getClient(tab.serverId),
      );
      this.ssh.set(key, ssh);
    }
    return ssh;
  }

  /** The attachment a tab already has, if any (none is made for late keys). */
  private existingAttachment(tab: TabRecord): Attachment | undefined {
    if (tab.type === "local") return this.local.get(tab.id);
    const ssh = this.ssh.get(`${tab.serverId}:${tab.sessionName}`);
    return ssh && ssh.client.connected ? ssh : undefined;
  }

  private readonly localHost: LocalAttachmentHost = ((self: Attacher) => ({
    get terminal() {
      return self.ws.terminal;
    },
    setWorkspaceError: (text: string | null) => self.ws.setWorkspaceError(text),
    findTab: (id: string) => self.ws.findTab(id),
    replaceTab: (id: string, change: (tab: TabRecord) => TabRecord) =>
      self.ws.replaceTab(id, change),
    ended: (attachment: Attachment) => {
      if (self.shown?.attachment === attachment) log("shown session ended", self.shown.tab.id);
    },
  }))(this);

  /** The tab's local session, started once however many callers ask; null when it failed. */
  ensureLocalSession(tab: LocalTab): Promise<string | null> {
    const attachment = this.attachmentFor(tab) as LocalAttachment;
    return attachment.ensureSession((this.ws.findTab(tab.id) as LocalTab | undefined) ?? tab);
  }

  /** The server's tmux session got a new name: its tmux client follows it in tmux. */
  sessionRenamed(serverId: string, oldName: string, newName: string, move: (id: string) => string) {
    const ssh = this.ssh.get(`${serverId}:${oldName}`);
    if (ssh) {
      this.ssh.delete(`${serverId}:${oldName}`);
      ssh.session = newName;
      this.ssh.set(`${serverId}:${newName}`, ssh);
    }
    for (const entry of this.switches) if (entry.tabId !== null) entry.tabId = move(entry.tabId);
    const s = this.shown;
    if (s && s.tab.type === "ssh" && s.tab.serverId === serverId && s.tab.sessionName === oldName) {
      s.tab = { ...s.tab, id: move(s.tab.id), sessionName: newName };
    }
  }

  /** A removed local tab: its session's output ends, and a tab found again under its id attaches anew. */
  forgetLocalTab(tab: LocalTab): void {
    const local = this.local.get(tab.id);
    local?.dispose();
    this.local.delete(tab.id);
    this.screens.forget(tab.id);
    if (this.shown?.tab.id === tab.id) {
      this.shown = null;
      this.dropPending("tab removed");
    }
  }

  // ---- routing ----------------------------------------------------------------

  /** The terminal's input; `stamp` is the time stamp of the event that made it. */
  handleData = (text: string, stamp?: number): void => {
    if (stamp !== undefined) {
      this.sawInput(stamp);
      const then = this.tabShownAt(stamp);
      if (then !== undefined && then !== this.shown?.tab.id) {
        this.toEarlierTab(then, text);
        return;
      }
    }
    this.toShownTab(text);
  };

  private toShownTab(text: string): void {
    const s = this.shown;
    if (!s) {
      log("input dropped", text.length);
      return;
    }
    if (s.ready && s.attachment.alive) {
      s.attachment.write(s.tab, text);
      return;
    }
    if (s.ready && !s.attachment.reattaches) {
      log("input dropped: session ended", s.tab.id, text.length);
      return;
    }
    if (this.pendingBytes + text.length > PENDING_INPUT_MAX) {
      log("input dropped", text.length);
      return;
    }
    this.pendingInput.push(text);
    this.pendingBytes += text.length;
    // Its tmux client ended while shown (detached, server restarted): a key
    // attaches the tab anew, and goes there once tmux owns the terminal.
    if (s.ready) void this.attach();
  }

  /** Input pressed while another tab was shown: to that tab, or nowhere if it is gone. */
  private toEarlierTab(tabId: string | null, text: string): void {
    const tab = tabId === null ? undefined : this.ws.findTab(tabId);
    const attachment = tab ? this.existingAttachment(tab) : undefined;
    if (!tab || !attachment) {
      log("input dropped: its tab is gone", tabId, text.length);
      return;
    }
    log("input for the tab shown when typed", tab.id, text.length);
    attachment.write(tab, text);
  }

  handleResize = (cols: number, rows: number): void => {
    const s = this.shown;
    if (s?.ready) s.attachment.resize(s.tab, cols, rows);
  };

  /** Text for the shown tab (an image's path); held while it attaches. */
  writeToActiveSession = (text: string): void => this.toShownTab(text);
}
