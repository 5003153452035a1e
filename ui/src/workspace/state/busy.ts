// Once a second: which windows' tmux activity is recent, per tab id.
import { localTmux } from "../../local";
import { applyActivityReport, BUSY_GRACE_MS, REMOTE_ACTIVITY_COMMAND } from "./activity";
import { localTmuxTabId, sshTabId } from "./tabs";
import type { BusyHost } from "./types";

export const BUSY_POLL_MS = 1000;

export class BusyPoller {
  /** Tab id to the time before which it is not marked busy; only overwritten. */
  readonly graceUntil = new Map<string, number>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private run = 0;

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

  async poll(run: number = this.run): Promise<void> {
    const ws = this.ws;
    const map: Record<string, boolean> = {};
    const requests: Promise<unknown>[] = [];
    const listed = new Set(ws.servers.map((server) => server.id));
    for (const serverId of ws.snapshot.connectedServerIds) {
      // A server deleted from the list is polled no more.
      if (!listed.has(serverId)) continue;
      const client = ws.getClient(serverId);
      if (!client) continue;
      requests.push(
        client
          .exec(REMOTE_ACTIVITY_COMMAND)
          .then((report) =>
            applyActivityReport(map, report, (session, index, windowId) =>
              sshTabId(serverId, session, windowId ?? index),
            ),
          ),
      );
    }
    requests.push(
      localTmux
        .listActivity()
        .then((report) =>
          applyActivityReport(map, String(report), (session) => localTmuxTabId(session)),
        ),
    );
    await Promise.allSettled(requests);
    if (run !== this.run || ws.disposed) return;
    // Grace is judged when the poll ends: a tab made active while the poll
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

function sameMarks(a: Record<string, boolean>, b: Record<string, boolean>): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && a[k] === b[k]);
}
