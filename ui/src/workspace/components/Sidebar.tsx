import { useEffect, useRef, type MouseEvent as ReactMouseEvent, type PointerEvent } from "react";
import type { ServerRecord } from "../../store";
import { useT } from "../../i18n";
import { Icon } from "./Icon";
import { clampSidebarWidth } from "../state";
import { DOT_DISCONNECTED, dotColor, groupTabs, sessionLabel, windowLabel } from "./labels";
import type { TabLike } from "./types";

export interface SidebarProps<T extends TabLike = TabLike> {
  tabs: readonly T[];
  servers: readonly ServerRecord[];
  activeTabId: string | null;
  width: number;
  busyByTab: Readonly<Record<string, boolean>>;
  /** Whether the pool has a connected client for the server, read at render. */
  isServerConnected: (serverId: string) => boolean;
  /** A problem of the server's to show under its name (its hooks cannot reach the relay), or null. */
  serverNote?: (serverId: string) => string | null;
  /** Why a connected server runs none of our commands, if it does not. */
  serverProblems?: Readonly<Record<string, string>>;
  /** Connected servers whose tmux did not answer the last listing. */
  silentServers?: ReadonlySet<string>;
  settingsActive: boolean;
  onOpenTab: (id: string) => void;
  onTabMenu: (tab: T) => void;
  onNewWindow: (serverId: string, sessionName: string) => void;
  onDisconnect: (serverId: string) => void;
  onReconnect: (server: ServerRecord) => void;
  onNewLocal: () => void;
  onSettings: () => void;
  onWidthChange: (width: number) => void;
}

function Dot({ color }: { color: string }) {
  return (
    <span
      data-testid="dot"
      className="inline-block h-1.5 w-1.5 shrink-0 rounded-full"
      style={{ backgroundColor: color }}
    />
  );
}

const headerClass =
  "flex items-center gap-2 px-3 pt-3 pb-1 font-mono text-[10px] uppercase tracking-wider text-gray-500";

/** The left column: every known tab by server and session, the local tabs, Settings. */
export function Sidebar<T extends TabLike>(props: SidebarProps<T>) {
  const { t } = useT();
  const { localTabs, serverGroups } = groupTabs(props.tabs, props.servers);

  const entry = (tab: T, label: string, color: string, indent: boolean) => (
    <button
      key={tab.id}
      type="button"
      data-testid="sidebar-entry"
      data-tab-id={tab.id}
      aria-current={tab.id === props.activeTabId ? "true" : undefined}
      className={`flex w-full items-center gap-2 py-1 pr-3 text-left font-mono text-xs ${
        indent ? "pl-7" : "pl-4"
      } ${tab.id === props.activeTabId ? "bg-[#1f1f25] text-white" : "text-gray-300 hover:bg-[#17171c]"}`}
      // The keyboard stays with the terminal: keys typed around the click reach it.
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => props.onOpenTab(tab.id)}
      onContextMenu={(e: ReactMouseEvent) => {
        e.preventDefault();
        props.onTabMenu(tab);
      }}
    >
      <Dot color={color} />
      <span className="truncate">{label}</span>
    </button>
  );

  return (
    <aside
      data-testid="sidebar"
      className="relative flex h-full shrink-0 flex-col border-r border-[#1f1f24] bg-[#0d0d0f]"
      style={{ width: props.width }}
    >
      <div className="min-h-0 flex-1 overflow-y-auto pb-2">
        {serverGroups.map(({ server, sessions }) => {
          const connected = props.isServerConnected(server.id);
          const note = connected ? (props.serverNote?.(server.id) ?? null) : null;
          return (
            <section key={server.id} data-testid="server-group" data-server-id={server.id}>
              <div className={headerClass}>
                <Dot color={connected ? dotColor(true, false) : DOT_DISCONNECTED} />
                <span className="min-w-0 flex-1 truncate">{server.name}</span>
                {connected ? (
                  <button
                    type="button"
                    title="Disconnect"
                    aria-label="Disconnect"
                    className="text-gray-500 hover:text-gray-200"
                    onClick={() => props.onDisconnect(server.id)}
                  >
                    <Icon name="link_off" size={12} />
                  </button>
                ) : (
                  <button
                    type="button"
                    className="text-red-400 hover:text-red-300"
                    onClick={() => props.onReconnect(server)}
                  >
                    reconnect
                  </button>
                )}
              </div>
              {note !== null && (
                <div
                  data-testid="server-note"
                  role="status"
                  title={note}
                  className="flex items-start gap-1 px-3 pb-1 text-[10px] leading-snug text-amber-400"
                >
                  <Icon name="warning" size={12} />
                  <span className="min-w-0 flex-1 break-words">{note}</span>
                </div>
              )}
              {connected && props.serverProblems?.[server.id] && (
                <div
                  role="alert"
                  data-testid="server-problem"
                  className="px-4 pb-1 text-[11px] break-words text-red-400"
                >
                  {props.serverProblems[server.id]}
                </div>
              )}
              {connected && props.silentServers?.has(server.id) && (
                <div
                  role="status"
                  data-testid="server-silent"
                  className="px-4 pb-1 text-[11px] break-words text-amber-400"
                >
                  {t("sidebar_serverNotAnswering")}
                </div>
              )}
              {sessions.map((session) => {
                const multi = session.tabs.length > 1;
                return (
                  <div key={session.sessionName} data-testid="session-group">
                    {multi && (
                      <div className="flex items-center gap-2 py-1 pr-3 pl-4 font-mono text-[11px] text-gray-400">
                        <span className="min-w-0 flex-1 truncate">
                          {sessionLabel(session.sessionName)}
                        </span>
                        {connected && (
                          <button
                            type="button"
                            title="New window in this session"
                            aria-label="New window in this session"
                            className="text-gray-500 hover:text-gray-200"
                            onClick={() => props.onNewWindow(server.id, session.sessionName)}
                          >
                            <Icon name="add" size={14} />
                          </button>
                        )}
                      </div>
                    )}
                    {session.tabs.map((tab) =>
                      entry(
                        tab as T,
                        multi ? windowLabel(tab) : sessionLabel(session.sessionName),
                        dotColor(connected, props.busyByTab[tab.id] === true),
                        multi,
                      ),
                    )}
                  </div>
                );
              })}
            </section>
          );
        })}
        {localTabs.length > 0 && (
          <section data-testid="local-group">
            <div className={headerClass}>
              <Dot color={DOT_DISCONNECTED} />
              <span className="min-w-0 flex-1 truncate">Local</span>
              <button
                type="button"
                title="New local shell"
                aria-label="New local shell"
                className="text-gray-500 hover:text-gray-200"
                onClick={props.onNewLocal}
              >
                <Icon name="add" size={14} />
              </button>
            </div>
            {localTabs.map((tab) =>
              entry(tab as T, tab.label, dotColor(true, props.busyByTab[tab.id] === true), false),
            )}
          </section>
        )}
      </div>
      <button
        type="button"
        data-testid="sidebar-settings"
        aria-current={props.settingsActive ? "page" : undefined}
        className={`flex items-center gap-2 border-t border-[#1f1f24] px-4 py-3 text-left text-sm ${
          props.settingsActive ? "bg-[#1f1f25] text-white" : "text-gray-400 hover:bg-[#17171c]"
        }`}
        onClick={props.onSettings}
      >
        <Icon name="settings" size={18} />
        <span>{t("settings_title")}</span>
      </button>
      <ResizeEdge width={props.width} onWidthChange={props.onWidthChange} />
    </aside>
  );
}

/** The 4-px strip along the right border that drags the sidebar's width. */
function ResizeEdge({
  width,
  onWidthChange,
}: {
  width: number;
  onWidthChange: (w: number) => void;
}) {
  const end = useRef<(() => void) | null>(null);
  // A drag must not outlive the sidebar with the page's cursor changed.
  useEffect(() => () => end.current?.(), []);
  const onPointerDown = (e: PointerEvent) => {
    e.preventDefault();
    if (end.current) return;
    const startX = e.clientX;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    const move = (ev: globalThis.PointerEvent) =>
      onWidthChange(clampSidebarWidth(width + ev.clientX - startX));
    const up = () => {
      end.current = null;
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
    };
    end.current = up;
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };
  return (
    <div
      data-testid="sidebar-resize"
      className="absolute top-0 right-0 h-full w-1 cursor-col-resize hover:bg-blue-500/20 active:bg-blue-500/30"
      onPointerDown={onPointerDown}
    />
  );
}
