// How tabs are grouped, labelled and coloured in the sidebar and the tab bar.
import type { TFunction } from "../../i18n";
import { TMUX_ENDED, TMUX_NOT_TAKEN } from "../../remote";
import type { ServerRecord } from "../../store";
import type { LocalTabLike, SshTabLike, TabLike } from "./types";

export const DOT_DISCONNECTED = "#55555e";
export const DOT_BUSY = "#f59e0b";
export const DOT_IDLE = "#22c55e";

export function dotColor(connected: boolean, busy: boolean): string {
  if (!connected) return DOT_DISCONNECTED;
  return busy ? DOT_BUSY : DOT_IDLE;
}

/** The session name without the client's own prefix, short enough for the sidebar. */
export function sessionLabel(sessionName: string): string {
  const short = Array.from(sessionName.replace(/^plvr-/, ""))
    .slice(0, 16)
    .join("");
  return short === "" ? "(no session)" : short;
}

export const windowLabel = (tab: SshTabLike) => tab.windowName || `w${tab.windowIndex}`;

/** Tab bar label: the full session name when it is the session's only open tab. */
export function tabBarLabel(tab: TabLike, siblingCount: number): string {
  if (tab.type === "local") return tab.label;
  return siblingCount === 1 ? tab.sessionName : windowLabel(tab);
}

export interface SessionGroup<T extends SshTabLike = SshTabLike> {
  sessionName: string;
  tabs: T[];
}

export interface ServerGroup<T extends SshTabLike = SshTabLike> {
  server: ServerRecord;
  sessions: SessionGroup<T>[];
}

/**
 * Local tabs in tab order; SSH tabs by server (in the saved list's order) and
 * session, in tab order within each. Tabs of servers no longer saved are left out.
 */
export function groupTabs<T extends TabLike>(
  tabs: readonly T[],
  servers: readonly ServerRecord[],
): {
  localTabs: Extract<T, LocalTabLike>[];
  serverGroups: ServerGroup<Extract<T, SshTabLike>>[];
} {
  type Ssh = Extract<T, SshTabLike>;
  const localTabs = tabs.filter((t): t is Extract<T, LocalTabLike> => t.type === "local");
  // Servers keep the order of the user's list, whether they have tabs or
  // not, so a server whose connection drops and comes back stays in place.
  const groups = new Map<string, ServerGroup<Ssh>>(
    servers.map((server) => [server.id, { server, sessions: [] }]),
  );
  for (const tab of tabs) {
    if (tab.type !== "ssh") continue;
    const group = groups.get(tab.serverId);
    if (!group) continue;
    let session = group.sessions.find((s) => s.sessionName === tab.sessionName);
    if (!session) {
      session = { sessionName: tab.sessionName, tabs: [] };
      group.sessions.push(session);
    }
    session.tabs.push(tab as Ssh);
  }
  return { localTabs, serverGroups: [...groups.values()] };
}

/** Open SSH tabs of the same server and session (at least 1); local tabs count 1. */
export function siblingCount(tab: TabLike, openTabs: readonly TabLike[]): number {
  if (tab.type !== "ssh") return 1;
  const n = openTabs.filter(
    (t) => t.type === "ssh" && t.serverId === tab.serverId && t.sessionName === tab.sessionName,
  ).length;
  return Math.max(1, n);
}

/** The texts of tmux's end in a banner ("tmux ended: …"), in the interface's language. */
export function localizeTmuxTexts(text: string, t: TFunction): string {
  const ended = text.indexOf(TMUX_ENDED);
  if (ended >= 0) {
    const reason = text.slice(ended + TMUX_ENDED.length);
    return text.slice(0, ended) + t("home_tmuxEnded", { reason });
  }
  return text.replace(TMUX_NOT_TAKEN, t("home_tmuxNotTaken"));
}
