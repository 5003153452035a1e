// Pure rules of the tab list: ids, the stored layout, the active-tab rule and
// the merges of discovery. No host, no React.
import type { SessionRef, WindowRef } from "../../remote/tmuxCommands";
import type { LocalTab, SshTab, TabRecord } from "./types";

export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 600;
export const SIDEBAR_DEFAULT = 256;

export const LOCAL_SHELL_PREFIX = "local-shell:";
export const LOCAL_TMUX_PREFIX = "local-tmux:";

/** Decimal integer from the start of the text (sign allowed), or null. */
export function leadingInt(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  return m ? parseInt(m[1], 10) : null;
}

/**
 * "{serverId}:{sessionName}:{window}", the window being tmux's window id
 * ("@7"), which stays with the window whatever happens to indexes. Ids stored
 * by earlier versions end in the window's index instead; they still parse.
 */
export const sshTabId = (serverId: string, sessionName: string, window: WindowRef) =>
  `${serverId}:${sessionName}:${window}`;

export const localTmuxTabId = (sessionName: string) => LOCAL_TMUX_PREFIX + sessionName;

/** Splits an SSH tab id; session names may contain colons, server ids may not. */
export function parseSshTabId(
  id: string,
): { serverId: string; sessionName: string; window: WindowRef } | null {
  const pieces = id.split(":");
  if (pieces.length < 3) return null;
  const last = pieces[pieces.length - 1];
  const window = /^@\d+$/.test(last) ? last : leadingInt(last);
  if (window === null) return null;
  return {
    serverId: pieces[0],
    sessionName: pieces.slice(1, -1).join(":"),
    window,
  };
}

/** The window an SSH tab stands for: its id when known, else its index. */
export const windowOf = (tab: SshTab): WindowRef => tab.windowId ?? tab.windowIndex;

/** The session an SSH tab belongs to, as tmux listed it (by id when known). */
export function sessionOf(tab: SshTab): SessionRef {
  const ref: SessionRef = { name: tab.sessionName };
  if (tab.tmuxSessionId !== undefined) ref.id = tab.tmuxSessionId;
  if (tab.tmuxPid !== undefined) ref.pid = tab.tmuxPid;
  return ref;
}

/**
 * Open ids stored by earlier versions name a window by its index: each
 * becomes the id of the window that has that index now. The caller passes
 * only the windows of servers listed for the first time, so a window that
 * takes the index later is not opened by an old id.
 */
export function upgradeIndexIds(ids: string[], found: SshTab[]): string[] {
  const byIndexId = new Map<string, string>();
  for (const tab of found) {
    if (tab.windowId) {
      byIndexId.set(sshTabId(tab.serverId, tab.sessionName, tab.windowIndex), tab.id);
    }
  }
  if (byIndexId.size === 0 || !ids.some((id) => byIndexId.has(id))) return ids;
  return [...new Set(ids.map((id) => byIndexId.get(id) ?? id))];
}

export const isLocalTmuxTab = (tab: TabRecord): tab is LocalTab & { tmuxSession: string } =>
  tab.type === "local" && tab.tmuxSession !== undefined;

export function clampSidebarWidth(width: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));
}

export function readSidebarWidth(stored: string | null): number {
  const n = stored === null ? null : leadingInt(stored);
  return n === null ? SIDEBAR_DEFAULT : clampSidebarWidth(n);
}

/** A stored JSON array becomes the open set; anything else the empty one. */
export function readOpenTabIds(stored: string | null): string[] {
  if (stored === null) return [];
  try {
    const value: unknown = JSON.parse(stored);
    if (!Array.isArray(value)) return [];
    return [...new Set(value.filter((v): v is string => typeof v === "string"))];
  } catch {
    return [];
  }
}

/** The first tab in `tabs` order that is open, other than `except`. */
export function firstOpenTab(tabs: TabRecord[], openTabIds: string[], except?: string) {
  const open = new Set(openTabIds);
  return tabs.find((t) => t.id !== except && open.has(t.id))?.id ?? null;
}

/**
 * An active id that is not open or not known gives way to none: no other tab
 * is shown, and so typed to, without the user picking it.
 */
export function validActiveTab(
  tabs: TabRecord[],
  openTabIds: string[],
  activeTabId: string | null,
): string | null {
  if (activeTabId === null) return null;
  return openTabIds.includes(activeTabId) && tabs.some((t) => t.id === activeTabId)
    ? activeTabId
    : null;
}

/** Why the shown tab went away by itself, for the error banner. */
export function lostTabText(tab: TabRecord, connectedServerIds: ReadonlySet<string>): string {
  if (tab.type === "local") return `Session ${tab.label} is gone`;
  // The index last listed; the window's name too, since the index alone may
  // already belong to another window after tmux renumbered.
  const name = tab.windowName ? ` (${tab.windowName})` : "";
  const where = `${tab.serverName}/${tab.sessionName}:${tab.windowIndex}${name}`;
  return connectedServerIds.has(tab.serverId)
    ? `Window ${where} is gone`
    : `Disconnected from ${tab.serverName}: ${where} closed`;
}

export const addOpen = (ids: string[], id: string) => (ids.includes(id) ? ids : [...ids, id]);

/** Moves the dragged tab to the target's place in the whole list. */
export function reorderTabs(tabs: TabRecord[], draggedId: string, targetId: string): TabRecord[] {
  if (draggedId === targetId) return tabs;
  const from = tabs.findIndex((t) => t.id === draggedId);
  const to = tabs.findIndex((t) => t.id === targetId);
  if (from < 0 || to < 0) return tabs;
  const next = tabs.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** The record after a rename (ids never change). */
export function renamedTab(tab: TabRecord, name: string): TabRecord {
  if (tab.type === "ssh") return { ...tab, windowName: name };
  if (tab.tmuxSession !== undefined) return { ...tab, label: name, tmuxSession: name };
  return { ...tab, label: name };
}

/**
 * Sessions renamed outside since the tabs were listed: the same session (by
 * its id on the same tmux server) found under another name, as
 * [serverId, old name, new name].
 */
export function renamedSessions(tabs: TabRecord[], found: SshTab[]): [string, string, string][] {
  const key = (t: SshTab) => `${t.serverId}\n${t.tmuxPid}\n${t.tmuxSessionId}`;
  const now = new Map<string, string>();
  for (const tab of found) {
    if (tab.tmuxSessionId && tab.tmuxPid) now.set(key(tab), tab.sessionName);
  }
  const out = new Map<string, [string, string, string]>();
  for (const tab of tabs) {
    if (tab.type !== "ssh" || !tab.tmuxSessionId || !tab.tmuxPid) continue;
    const name = now.get(key(tab));
    if (name !== undefined && name !== tab.sessionName) {
      out.set(`${tab.serverId}\n${tab.sessionName}`, [tab.serverId, tab.sessionName, name]);
    }
  }
  return [...out.values()];
}

/**
 * Where a tab that comes (back) into the list goes: by its place among the
 * open ids, which keep the tab bar's order also for tabs that are away (a
 * server reconnecting, a restart); null when that says nothing.
 */
function placeByOpenOrder(
  next: TabRecord[],
  id: string,
  openTabIds: readonly string[],
): number | null {
  const at = openTabIds.indexOf(id);
  if (at < 0) return null;
  const index = new Map(next.map((t, i) => [t.id, i]));
  for (let i = at + 1; i < openTabIds.length; i++) {
    const j = index.get(openTabIds[i]);
    if (j !== undefined) return j;
  }
  for (let i = at - 1; i >= 0; i--) {
    const j = index.get(openTabIds[i]);
    if (j !== undefined) return j + 1;
  }
  return null;
}

/**
 * The open ids in the tab bar's order: the slots of the tabs in the list are
 * filled in the list's order; ids of tabs that are away keep their slots.
 * The same array when nothing moves.
 */
export function openIdsInTabOrder(tabs: TabRecord[], openTabIds: string[]): string[] {
  const open = new Set(openTabIds);
  const present = tabs.filter((t) => open.has(t.id)).map((t) => t.id);
  const here = new Set(present);
  let k = 0;
  const next = openTabIds.map((id) => (here.has(id) ? present[k++] : id));
  return next.every((id, i) => id === openTabIds[i]) ? openTabIds : next;
}

/**
 * The tab list after a remote pass, in the user's order: every tab keeps its
 * place (an SSH tab with the window's current record), SSH tabs no longer
 * found leave, and a new window goes to its place among the open ids, else
 * after the last tab of its server, or at the end when its server has none.
 */
export function mergeRemoteTabs(
  tabs: TabRecord[],
  found: SshTab[],
  openTabIds: readonly string[] = [],
): TabRecord[] {
  const byId = new Map(found.map((t) => [t.id, t]));
  const next: TabRecord[] = [];
  for (const tab of tabs) {
    if (tab.type === "local") next.push(tab);
    else {
      const current = byId.get(tab.id);
      if (current) next.push(current);
    }
  }
  const placed = new Set(next.map((t) => t.id));
  for (const tab of found) {
    if (placed.has(tab.id)) continue;
    placed.add(tab.id);
    let at = placeByOpenOrder(next, tab.id, openTabIds) ?? next.length;
    if (!openTabIds.includes(tab.id)) {
      for (let i = next.length - 1; i >= 0; i--) {
        const other = next[i];
        if (other.type === "ssh" && other.serverId === tab.serverId) {
          at = i + 1;
          break;
        }
      }
    }
    next.splice(at, 0, tab);
  }
  return next;
}

/**
 * The tab list after a local listing: local tmux tabs whose session is gone
 * leave, new sessions are appended as unopened tabs; everything else stays.
 */
export function mergeLocalTabs(
  tabs: TabRecord[],
  sessionNames: string[],
  openTabIds: readonly string[] = [],
): TabRecord[] {
  const listed = new Set(sessionNames);
  const known = new Set(tabs.filter(isLocalTmuxTab).map((t) => t.tmuxSession));
  const added: LocalTab[] = [];
  for (const name of sessionNames) {
    if (known.has(name)) continue;
    known.add(name);
    added.push({ id: localTmuxTabId(name), type: "local", label: name, tmuxSession: name });
  }
  const kept = tabs.filter((t) => !isLocalTmuxTab(t) || listed.has(t.tmuxSession));
  // A tab renamed from here keeps its old id; a new session under that old
  // name must not get a second tab with the same id.
  const ids = new Set(kept.map((t) => t.id));
  const next = kept.slice();
  for (const tab of added) {
    if (ids.has(tab.id)) continue;
    next.splice(placeByOpenOrder(next, tab.id, openTabIds) ?? next.length, 0, tab);
  }
  return next;
}

/** LF, alone or after CR, becomes CR LF so captured lines start at the left edge. */
export const toCrLf = (text: string) => text.replace(/\r?\n/g, "\r\n");
