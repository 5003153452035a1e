// Busy marks from tmux's window activity times.
import { isOwnSession } from "../../tmux/ownSessions";
import { leadingInt } from "./tabs";

/**
 * The remote activity report as one exec line; the window id follows as a
 * fourth field, so that a tab keeps its mark whatever tmux does to indexes.
 */
export { REMOTE_ACTIVITY_COMMAND } from "../../remote/tmuxCommands";

// Session name, window index, activity time and, remotely, the window id. The
// fields are found from the end (index and time are digits), and a separator
// is a tab or the "_" that tmux prints in its place for a client without a
// UTF-8 locale, so a listing reads the same whatever the server's locale.
const ACTIVITY_LINE = /^(.*)[\t_](\d+)[\t_](\d+)(?:[\t_](@\d+))?$/;

export const BUSY_GRACE_MS = 1800;

/**
 * Marks the tabs the report names in `map`: busy when the window was active in
 * NOW's second or the one before (or later), unless the tab is in its grace time.
 */
export function applyActivityReport(
  map: Record<string, boolean>,
  report: string,
  toTabId: (session: string, index: number, windowId?: string) => string,
  graceUntil: ReadonlyMap<string, number> = new Map(),
  nowMs: number = Date.now(),
): void {
  let now = 0;
  const pairs: [string, number][] = [];
  for (const raw of report.split("\n")) {
    const line = raw.trim();
    if (line === "") continue;
    if (line.startsWith("NOW=")) {
      now = leadingInt(line.slice(4)) ?? 0;
      continue;
    }
    const m = ACTIVITY_LINE.exec(line);
    // Our own sessions show the user's windows again, under names of ours.
    if (!m || isOwnSession(m[1])) continue;
    pairs.push([toTabId(m[1], parseInt(m[2], 10), m[4]), parseInt(m[3], 10)]);
  }
  if (now === 0) return;
  for (const [id, activity] of pairs) {
    const recent = now - activity <= 1.5;
    const until = graceUntil.get(id);
    const inGrace = until !== undefined && nowMs < until;
    map[id] = map[id] === true || (recent && !inGrace);
  }
}
