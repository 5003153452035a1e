// Busy marks from tmux's window activity times.
import { leadingInt } from "./tabs";

/** The remote activity report; its NOW line comes from the server's own clock. */
export const REMOTE_ACTIVITY_COMMAND =
  "tmux list-windows -a -F '#{session_name}\t#{window_index}\t#{window_activity}' 2>/dev/null; echo NOW=$(date +%s)";

export const BUSY_GRACE_MS = 1800;

/**
 * Marks the tabs the report names in `map`: busy when the window was active in
 * NOW's second or the one before (or later), unless the tab is in its grace time.
 */
export function applyActivityReport(
  map: Record<string, boolean>,
  report: string,
  toTabId: (session: string, index: number) => string,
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
    const fields = line.split("\t");
    if (fields.length !== 3) continue;
    const index = leadingInt(fields[1]);
    const activity = leadingInt(fields[2]);
    if (index === null || activity === null) continue;
    pairs.push([toTabId(fields[0], index), activity]);
  }
  if (now === 0) return;
  for (const [id, activity] of pairs) {
    const recent = now - activity <= 1.5;
    const until = graceUntil.get(id);
    const inGrace = until !== undefined && nowMs < until;
    map[id] = map[id] === true || (recent && !inGrace);
  }
}
