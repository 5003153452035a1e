// @vitest-environment jsdom
import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ServerRecord } from "../../store";
import { Sidebar, type SidebarProps } from "./Sidebar";
import { server as makeServer, sshTab } from "../state/testing/fakes";
import { installPointerEvent, renderWithLang } from "./testing/fakes";

installPointerEvent();
import type { TabLike } from "./types";

afterEach(cleanup);

const server = (id: string, name = id): ServerRecord => makeServer(id, { name });
const ssh = sshTab;

function mount(over: Partial<SidebarProps> = {}, lang: "ja" | "en" = "en") {
  const props: SidebarProps = {
    tabs: [],
    servers: [],
    activeTabId: null,
    width: 256,
    busyByTab: {},
    isServerConnected: () => true,
    settingsActive: false,
    onOpenTab: vi.fn(),
    onTabMenu: vi.fn(),
    onNewWindow: vi.fn(),
    onDisconnect: vi.fn(),
    onReconnect: vi.fn(),
    onNewLocal: vi.fn(),
    onSettings: vi.fn(),
    onWidthChange: vi.fn(),
    ...over,
  };
  return renderWithLang(<Sidebar {...props} />, lang).then(() => props);
}

const entries = () =>
  screen.queryAllByTestId("sidebar-entry").map((e) => e.textContent?.replace(/\s+/g, ""));

describe("Sidebar", () => {
  it("shows only the Settings entry with no servers and no tabs", async () => {
    const props = await mount({}, "ja");
    expect(screen.queryAllByTestId("server-group")).toHaveLength(0);
    expect(screen.queryByTestId("local-group")).toBeNull();
    fireEvent.click(screen.getByText("設定"));
    expect(props.onSettings).toHaveBeenCalled();
  });

  it("labels single-window sessions by session, multi-window ones by window, and colours dots", async () => {
    const tabs = [
      ssh("s1", "plvr-abcdefghijklmnopqrst", 0, "zsh"),
      ssh("s1", "work", 1, "vim"),
      ssh("s1", "work", 3),
      { id: "local-shell:5", type: "local", label: "shell" } as TabLike,
    ];
    const props = await mount({
      tabs,
      servers: [server("s1", "Alpha"), server("s2", "Beta")],
      busyByTab: { "s1:work:1": true },
      activeTabId: "s1:work:3",
    });
    expect(entries()).toEqual(["abcdefghijklmnop", "vim", "w3", "shell"]);
    const groups = screen.getAllByTestId("server-group");
    expect(groups.map((g) => g.dataset.serverId)).toEqual(["s1", "s2"]);
    // The single-window session has no header; the two-window one has one with "add".
    expect(within(groups[0]).getAllByLabelText("New window in this session")).toHaveLength(1);
    const dots = screen
      .getAllByTestId("sidebar-entry")
      .map((e) => within(e).getByTestId("dot").style.backgroundColor);
    expect(dots).toEqual([
      "rgb(34, 197, 94)",
      "rgb(245, 158, 11)",
      "rgb(34, 197, 94)",
      "rgb(34, 197, 94)",
    ]);
    expect(screen.getAllByTestId("sidebar-entry")[2].getAttribute("aria-current")).toBe("true");

    fireEvent.click(screen.getByLabelText("New window in this session"));
    expect(props.onNewWindow).toHaveBeenCalledWith("s1", "work");
    fireEvent.click(screen.getByText("vim"));
    expect(props.onOpenTab).toHaveBeenCalledWith("s1:work:1");
    const ctx = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screen.getByText("w3").dispatchEvent(ctx);
    expect(ctx.defaultPrevented).toBe(true);
    expect(props.onTabMenu).toHaveBeenCalledWith(tabs[2]);
    fireEvent.click(screen.getByLabelText("New local shell"));
    expect(props.onNewLocal).toHaveBeenCalled();
  });

  it("offers reconnect instead of disconnect and new window while a server is not connected", async () => {
    const s2 = server("s2");
    const props = await mount({
      tabs: [ssh("s1", "work", 0), ssh("s1", "work", 1), ssh("s2", "w", 0), ssh("s2", "w", 1)],
      servers: [server("s1"), s2],
      isServerConnected: (id) => id === "s1",
    });
    const [g1, g2] = screen.getAllByTestId("server-group");
    expect(within(g2).queryByLabelText("Disconnect")).toBeNull();
    expect(within(g2).queryByLabelText("New window in this session")).toBeNull();
    expect(
      within(g2)
        .getAllByTestId("dot")
        .map((d) => d.style.backgroundColor),
    ).toEqual(Array(3).fill("rgb(85, 85, 94)"));
    fireEvent.click(within(g2).getByText("reconnect"));
    expect(props.onReconnect).toHaveBeenCalledWith(s2);
    expect(within(g1).queryByText("reconnect")).toBeNull();
    fireEvent.click(within(g1).getByLabelText("Disconnect"));
    expect(props.onDisconnect).toHaveBeenCalledWith("s1");
  });

  it("says under a connected server's name what keeps its hooks from the relay", async () => {
    const note = (id: string) => (id === "s1" ? "Hooks cannot reach the relay" : null);
    await mount({
      servers: [server("s1", "Alpha"), server("s2", "Beta"), server("s3", "Gamma")],
      isServerConnected: (id) => id !== "s3",
      serverNote: (id) => (id === "s3" ? "stale" : note(id)),
    });
    const groups = screen.getAllByTestId("server-group");
    const notes = groups.map((g) => within(g).queryByTestId("server-note")?.getAttribute("title"));
    // A disconnected server shows none: its forward went with its connection.
    expect(notes).toEqual(["Hooks cannot reach the relay", undefined, undefined]);
  });

  it("says in a connected server's entry why it runs no commands", async () => {
    const problem = "The server has no base64 command: it is needed to run commands there";
    await mount({
      servers: [server("s1", "Alpha"), server("s2", "Beta")],
      isServerConnected: (id) => id === "s1",
      serverProblems: { s1: problem, s2: "stale" },
    });
    const [alpha, beta] = screen.getAllByTestId("server-group");
    expect(within(alpha).getByRole("alert").textContent).toBe(problem);
    expect(within(beta).queryByRole("alert")).toBeNull();
  });

  it("says in a connected server's entry that it is not answering, in both languages", async () => {
    for (const [lang, text] of [
      ["en", "The server is not answering; its tabs are as last seen"],
      ["ja", "サーバーが応答していません。タブは最後に確認したときのままです"],
    ] as const) {
      await mount(
        {
          tabs: [ssh("s1", "work", 0)],
          servers: [server("s1", "Alpha"), server("s2", "Beta")],
          isServerConnected: (id) => id === "s1",
          silentServers: new Set(["s1", "s2"]),
        },
        lang,
      );
      const [alpha, beta] = screen.getAllByTestId("server-group");
      expect(within(alpha).getByTestId("server-silent").textContent).toBe(text);
      expect(within(alpha).getAllByTestId("sidebar-entry")).toHaveLength(1);
      expect(within(beta).queryByTestId("server-silent")).toBeNull();
      cleanup();
    }
  });

  it("drags its width within 180 … 600 and restores the page afterwards", async () => {
    const props = await mount({ width: 300 });
    const edge = screen.getByTestId("sidebar-resize");
    fireEvent.pointerDown(edge, { clientX: 300 });
    expect(document.body.style.cursor).toBe("col-resize");
    fireEvent.pointerMove(window, { clientX: 350 });
    fireEvent.pointerMove(window, { clientX: -500 });
    fireEvent.pointerMove(window, { clientX: 2000 });
    fireEvent.pointerUp(window);
    fireEvent.pointerMove(window, { clientX: 310 });
    expect(vi.mocked(props.onWidthChange).mock.calls.map(([w]) => w)).toEqual([350, 180, 600]);
    expect(document.body.style.cursor).toBe("");
    expect(document.body.style.userSelect).toBe("");
  });
});
