// Once a second: which windows' tmux activity is recent, per tab id.
import { localTmux } from "../../local";
import { applyActivityReport, BUSY_GRACE_MS } from "./activity";
import { localTmuxTabId, sshTabId } from "./tabs";
import type { BusyHost } from "./types";

export const BUSY_POLL_MS = 1000;

/** The local tmux server's entry among the report sources. */
const LOCAL = "\0local";

export class BusyPoller {
  /** Tab id to the time before which it is not marked busy; only overwritten. */
  readonly graceUntil = new Map<string, number>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private run = 0;
  /**
   * Sources (server ids, LOCAL) whose report is still owed: at most one each,
   * so a server that does not answer is not asked again until it does.
   */
  private readonly asked = new Set<string>();
  /** The marks of each source's latest report; a slow one holds up no other. */
  private readonly marks = new Map<string, Record<string, boolean>>();

  constructor(private readonly ws: BusyHost) {}

  graceFor(tabId: string): void {
    this.graceUntil.set(tabId, Date.now() + BUSY_GRACE_MS);
  }

  /** Stops the running polls and starts anew: one poll now, then every second. */
  restart(): void {
    this.stop();
    if (this.ws.disposed || !this.ws.started) return;
    const run = this.run;
    this.timer = setInterval(() => void this.poll(run), BUSY_POLL_MS);
    void this.poll(run);
  }

  stop(): void {
    this.run++;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** Asks every source that owes no report; resolves once those asked have answered. */
  async poll(run: number = this.run): Promise<void> {
    const ws = this.ws;
    const requests: Promise<unknown>[] = [];
    const ask = (source: string, report: () => Promise<string>, toTabId: TabIdOf) => {
      if (this.asked.has(source)) return;
      this.asked.add(source);
      const map: Record<string, boolean> = {};
      const done = report()
        .then((text) => applyActivityReport(map, text, toTabId))
        .catch(() => {}) // not answered: that source's windows count as idle
        .finally(() => {
          this.asked.delete(source);
          if (run !== this.run || ws.disposed) return;
          this.marks.set(source, map);
          this.publish();
        });
      requests.push(done);
    };
    const listed = new Set(ws.servers.map((server) => server.id));
    for (const serverId of ws.snapshot.connectedServerIds) {
      // A server deleted from the list is polled no more.
      if (!listed.has(serverId)) continue;
      const client = ws.getClient(serverId);
      if (!client) continue;
      ask(
        serverId,
        () => client.tmuxActivity(),
        (session, index, windowId) => sshTabId(serverId, session, windowId ?? index),
      );
    }
    ask(
      LOCAL,
      async () => String(await localTmux.listActivity()),
      (session) => localTmuxTabId(session),
    );
    await Promise.allSettled(requests);
  }

  /** busyByTab from the latest report of each source still polled. */
  private publish(): void {
    const ws = this.ws;
    const map: Record<string, boolean> = {};
    for (const [source, marks] of this.marks) {
      if (
        source !== LOCAL &&
        !(ws.snapshot.connectedServerIds.has(source) && ws.getClient(source))
      ) {
        this.marks.delete(source);
        continue;
      }
      for (const [id, busy] of Object.entries(marks)) map[id] = map[id] === true || busy;
    }
    // Grace is judged when a report arrives: a tab made active while the poll
    // waited for a slow server is not marked busy by an earlier report.
    const now = Date.now();
    for (const id of Object.keys(map)) {
      const until = this.graceUntil.get(id);
      if (map[id] && until !== undefined && now < until) map[id] = false;
    }
    // An unchanged answer changes nothing: idle tabs must not redraw the
    // workspace every second.
    if (sameMarks(map, ws.snapshot.busyByTab)) return;
    ws.update({ busyByTab: map });
  }
}

type TabIdOf = (session: string, index: number, windowId?: string) => string;

function sameMarks(a: Record<string, boolean>, b: Record<string, boolean>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && a[k] === b[k]);
}
