// The sidebar entries' context menu (rename, new window, kill) and the new
// window action of the session "add" button.
import { localTmux } from "../../local";
import { message, popupMenu, type MenuEntry } from "../../platform";
import type { LocalTab, SshTab, TabRecord, WorkspaceApi } from "../state";
import type { SessionLike, WindowRef } from "../../remote/tmuxCommands";
import { errorText, parseSshTabId, sessionOf, sshTabId, windowOf } from "../state";

export type MenuDeps = Pick<
  WorkspaceApi,
  | "tabs"
  | "activeTabId"
  | "getClient"
  | "setWorkspaceError"
  | "renameTab"
  | "openLocalShell"
  | "removeLocalTab"
  | "discoverRemote"
  | "setOpenTabIds"
  | "setActiveTabId"
  | "closeTab"
  | "renameSessionIds"
>;

/** Reads the workspace as it is now: menu actions wait for the user and the servers. */
export type CurrentDeps = () => MenuDeps;

export type Prompt = (message: string, initial: string) => Promise<string | null>;

const clientOf = (deps: MenuDeps, serverId: string) => deps.getClient(serverId);

const currentName = (tab: TabRecord) => (tab.type === "ssh" ? tab.windowName : tab.label) || tab.id;

/** A local tab, or the only SSH tab of its session among all tabs. */
export function isSole(tab: TabRecord, tabs: readonly TabRecord[]): boolean {
  if (tab.type === "local") return true;
  return (
    tabs.filter(
      (t) => t.type === "ssh" && t.serverId === tab.serverId && t.sessionName === tab.sessionName,
    ).length === 1
  );
}

async function confirm(text: string, title: string): Promise<boolean> {
  try {
    return (await message(text, { title, kind: "warning", buttons: "OkCancel" })) === "Ok";
  } catch {
    return false;
  }
}

/** A new window after the given one (in its directory), opened and made active. */
export async function newRemoteWindow(
  current: CurrentDeps,
  serverId: string,
  session: SessionLike,
  after?: WindowRef,
): Promise<void> {
  const client = clientOf(current(), serverId);
  if (!client) return;
  const sessionName = typeof session === "string" ? session : session.name;
  let index: WindowRef;
  try {
    index = await client.tmuxNewWindow(session, after);
  } catch (err) {
    current().setWorkspaceError(errorText(err));
    return;
  }
  await current().discoverRemote();
  const id = sshTabId(serverId, sessionName, index);
  current().setOpenTabIds((ids) => [...ids, id]);
  current().setActiveTabId(id);
}

async function renameFromMenu(current: CurrentDeps, tab: TabRecord, prompt: Prompt) {
  const name = currentName(tab);
  const answer = await prompt("New name", name);
  const next = answer?.trim() ?? "";
  if (next === "" || next === name.trim()) return;
  if (tab.type === "ssh" && isSole(tab, current().tabs)) {
    await renameSession(current, tab, next);
  } else {
    await current().renameTab(tab.id, next);
  }
}

async function renameSession(current: CurrentDeps, tab: SshTab, newName: string) {
  const parsed = parseSshTabId(tab.id);
  const client = parsed && clientOf(current(), parsed.serverId);
  if (!parsed || !client) return;
  let stored: string;
  try {
    stored = await client.tmuxRenameSession(sessionOf(tab), newName);
  } catch (err) {
    current().setWorkspaceError(errorText(err));
    return;
  }
  // Tabs, open ids and the active id move together, to the name tmux stored
  // (which may differ from the one typed): the shown tab stays shown.
  current().renameSessionIds(parsed.serverId, parsed.sessionName, stored);
  await current().discoverRemote();
}

async function newWindowFromMenu(current: CurrentDeps, tab: TabRecord) {
  if (tab.type === "ssh") {
    await newRemoteWindow(current, tab.serverId, sessionOf(tab), windowOf(tab));
    return;
  }
  const session = tab.tmuxSession;
  if (session === undefined) {
    current().openLocalShell();
    return;
  }
  try {
    await localTmux.newWindow(session);
  } catch (err) {
    current().setWorkspaceError(errorText(err));
    return;
  }
  current().setOpenTabIds((ids) => [...ids, tab.id]);
  current().setActiveTabId(tab.id);
  localTmux.refreshClient(session).catch(() => {});
}

async function kill(current: CurrentDeps, tab: TabRecord, sole: boolean) {
  // The user asked: a killed active tab gives way to the first other open one.
  const close = () => current().closeTab(tab.id);
  if (tab.type === "local") {
    if (!(await confirm(`"${currentName(tab)}" を閉じますか？`, "Close"))) return;
    current().removeLocalTab(tab as LocalTab);
    close();
    return;
  }
  const parsed = parseSshTabId(tab.id);
  const client = parsed && clientOf(current(), parsed.serverId);
  if (!parsed || !client) return;
  const asked = sole
    ? confirm(
        `tmux セッション "${tab.sessionName}" を kill しますか？すべてのウィンドウが終了します。`,
        "Kill Session",
      )
    : confirm(`tmux ウィンドウ "${currentName(tab)}" を kill しますか？`, "Kill Window");
  if (!(await asked)) return;
  try {
    if (sole) await client.tmuxKillSession(sessionOf(tab));
    else await client.tmuxKillWindow(sessionOf(tab), windowOf(tab));
  } catch (err) {
    current().setWorkspaceError(errorText(err));
  }
  close();
  await current().discoverRemote();
}

/** Pops up the tab's native context menu and runs the chosen item. */
export async function showTabMenu(tab: TabRecord, current: CurrentDeps, prompt: Prompt) {
  const sole = isSole(tab, current().tabs);
  const items: MenuEntry[] = [
    { id: "rename", text: "Rename…" },
    { id: "new", text: "New Window" },
    { separator: true },
    { id: "kill", text: sole ? "Kill Session…" : "Kill Window…" },
  ];
  let choice: string | null;
  try {
    choice = await popupMenu(items);
  } catch (err) {
    console.warn("[workspace] context menu failed:", errorText(err));
    return;
  }
  if (choice === "rename") await renameFromMenu(current, tab, prompt);
  else if (choice === "new") await newWindowFromMenu(current, tab);
  else if (choice === "kill") await kill(current, tab, sole);
}
