// The workspace screen: sidebar, tab bar and the one terminal, or a settings
// screen in place of the tab bar and terminal.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { useLocation, useNavigate, useOutlet } from "react-router";
import { forwardNote, relayForwards, useForwardStatuses } from "../hooks";
import { useT } from "../i18n";
import { readClipboardImage } from "../platform";
import { setPasswordPrompt } from "../remote";
import { TerminalView, type TerminalHandle } from "../terminal";
import { DragStrip, EmptyState, ErrorBanner, NoticeLine } from "./components/Chrome";
import {
  handleDroppedPaths,
  installFileDrop,
  pasteImageFile,
  type ImageSink,
  type Notice,
} from "./components/images";
import { localizeTmuxTexts } from "./components/labels";
import { copyText, focusOnAreaClick, useGlobalKeys, useTerminalFocus } from "./components/keys";
import { usePrompt } from "./components/PromptDialog";
import { Sidebar } from "./components/Sidebar";
import { TabBar } from "./components/TabBar";
import { newRemoteWindow, showTabMenu } from "./components/tabMenu";
import { sessionOf, WorkspaceProvider, useWorkspace, type WorkspaceProviderProps } from "./state";

const MOBILE = ["iphone", "ipad", "ipod", "android"];
const isDesktop =
  typeof navigator === "undefined" ||
  !MOBILE.some((m) => navigator.userAgent.toLowerCase().includes(m));

/** The clipboard's image from the native half, for a paste the web view brought none. */
async function readClipboardImageBlob(): Promise<Blob | null> {
  const image = await readClipboardImage();
  if (!image) return null;
  const binary = atob(image.data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: image.type });
}

export type WorkspaceProps = Omit<WorkspaceProviderProps, "children">;

export function Workspace(props: WorkspaceProps) {
  return (
    <WorkspaceProvider {...props}>
      <WorkspaceScreen />
    </WorkspaceProvider>
  );
}

function WorkspaceScreen() {
  const ws = useWorkspace();
  const { t } = useT();
  const outlet = useOutlet();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { prompt, element: promptElement, open: promptOpen } = usePrompt();
  const password = usePrompt({ secret: true });
  const askPassword = password.prompt;
  // "Ask each time" servers: the page asks; Cancel skips the server.
  useEffect(() => {
    setPasswordPrompt((server) => {
      const where = `${server.username}@${server.host}`;
      const question = server.name
        ? `Password for ${server.name} (${where})`
        : `Password for ${where}`;
      return askPassword(
        server.refused ? `The server refused the password. ${question}` : question,
        "",
      );
    });
    return () => setPasswordPrompt(null);
  }, [askPassword]);

  // Menu actions, drops and pastes finish later; they act on the state as it is then.
  const latest = useRef({ ws, t });
  useEffect(() => {
    latest.current = { ws, t };
  });
  const current = useCallback(() => latest.current.ws, []);
  const terminal = useMemo(
    () =>
      ({
        get current() {
          return latest.current.ws.getTerminal();
        },
      }) as RefObject<TerminalHandle | null>,
    [],
  );
  const [notice, setNotice] = useState<Notice | null>(null);
  const sink = useMemo<ImageSink>(
    () => ({
      writeToActiveSession: (text) => latest.current.ws.writeToActiveSession(text),
      setError: (text) => latest.current.ws.setWorkspaceError(text),
      setNotice,
      activeRemote: () => latest.current.ws.activeRemote(),
      shownTab: () => latest.current.ws.shownTab(),
      isBracketedPaste: () => latest.current.ws.getTerminal()?.isBracketedPaste() ?? true,
    }),
    [],
  );

  // Escape and copy belong to the field being edited, not to the terminal.
  const editing = ws.renamingTabId !== null || promptOpen || password.open;
  useGlobalKeys(terminal, editing);
  useTerminalFocus(terminal, ws.activeTabId, editing);
  useEffect(() => installFileDrop((paths) => void handleDroppedPaths(paths, sink)), [sink]);

  const onImagePaste = useCallback(
    (file: File) =>
      void pasteImageFile(file, sink, (err) => latest.current.t("home_imageSaveFailed", { err })),
    [sink],
  );

  // A server whose agents' hooks cannot reach the relay says so in the sidebar
  // (re-drawn whenever a forward's state changes).
  useForwardStatuses(relayForwards);
  const serverNote = (serverId: string) => forwardNote(relayForwards, serverId, t);

  const settingsShown = pathname.startsWith("/settings") || pathname.startsWith("/servers");
  // A click on the tab already shown gives the keyboard back to its terminal
  // (a change of tab focuses it at the next frame).
  const pickTab = (id: string) => {
    if (id === ws.activeTabId && !settingsShown) ws.getTerminal()?.focus();
    ws.openTab(id);
  };

  return (
    <div
      data-testid="workspace"
      className="flex h-full flex-col overflow-hidden bg-[#0a0a0a] text-gray-300"
    >
      {isDesktop && <DragStrip />}
      <div className="flex min-h-0 flex-1">
        <Sidebar
          tabs={ws.tabs}
          servers={ws.servers}
          activeTabId={ws.activeTabId}
          width={ws.sidebarWidth}
          busyByTab={ws.busyByTab}
          isServerConnected={(id) => ws.getClient(id) !== undefined}
          serverNote={serverNote}
          serverProblems={ws.serverProblems}
          silentServers={ws.silentServers}
          settingsActive={pathname.startsWith("/settings")}
          onOpenTab={pickTab}
          onTabMenu={(tab) => void showTabMenu(tab, current, prompt)}
          onNewWindow={(serverId, session) => {
            // The session as listed (by its id), found among its tabs.
            const tab = ws.tabs.find(
              (t) => t.type === "ssh" && t.serverId === serverId && t.sessionName === session,
            );
            const ref = tab?.type === "ssh" ? sessionOf(tab) : session;
            void newRemoteWindow(current, serverId, ref);
          }}
          onDisconnect={(id) => void ws.forgetServer(id)}
          onReconnect={(server) => void ws.reconnectServer(server)}
          onNewLocal={ws.openLocalShell}
          onSettings={() => navigate("/settings")}
          onWidthChange={ws.setSidebarWidth}
        />
        {settingsShown ? (
          <main className="min-w-0 flex-1 overflow-y-auto bg-[#0d0d0f]">{outlet}</main>
        ) : (
          <main className="flex min-w-0 flex-1 flex-col">
            <TabBar
              tabs={ws.tabs}
              openTabIds={ws.openTabIds}
              activeTabId={ws.activeTabId}
              renamingTabId={ws.renamingTabId}
              busyByTab={ws.busyByTab}
              connectedServerIds={ws.connectedServerIds}
              onActivate={pickTab}
              onClose={ws.closeTab}
              onStartRename={ws.setRenamingTabId}
              onRename={(id, text) => void ws.renameTab(id, text)}
              onCancelRename={() => ws.setRenamingTabId(null)}
              onReorder={ws.reorderTab}
            />
            <div
              data-testid="terminal-area"
              className="relative min-h-0 flex-1 pt-3 pr-1 pb-3 pl-3"
              onClick={(e) => focusOnAreaClick(e.target, ws.getTerminal())}
            >
              <TerminalView
                ref={ws.terminalRef}
                onInput={ws.handleData}
                onResize={ws.handleResize}
                onImagePaste={onImagePaste}
                clipboardImage={readClipboardImageBlob}
                writeClipboard={copyText}
              />
              {/* No tab shown: no live-looking terminal, and typing reaches no session. */}
              {ws.activeTabId === null && (
                <EmptyState
                  hasServers={ws.servers.length > 0}
                  hasTabs={ws.tabs.length > 0}
                  anyConnected={ws.connectedServerIds.size > 0}
                  onAddServer={() => navigate("/settings")}
                  onOpenLocal={ws.openLocalShell}
                />
              )}
            </div>
          </main>
        )}
      </div>
      {notice !== null && <NoticeLine text={t(notice.key, notice.values)} />}
      {ws.workspaceError !== null && (
        <ErrorBanner
          text={localizeTmuxTexts(ws.workspaceError, t)}
          onDismiss={() => ws.setWorkspaceError(null)}
        />
      )}
      {promptElement}
      {password.element}
    </div>
  );
}
