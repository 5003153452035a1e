// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DRAG_DROP_EVENT, nativePlatform, setPlatform } from "../platform";
import { memoryStorage, type ServerRecord } from "../store";
import { fakeClient, fakePool, type FakeClient } from "./components/testing/fakePool";
import { fakeHost, renderWithLang, until } from "./components/testing/fakes";
import type { FakePlatform } from "../platform/testing/fakePlatform";
import { Workspace } from "./index";
import { resolveServerAuth, secretCache } from "../remote";
import type { ResolveAuth } from "./state/types";

afterEach(() => {
  cleanup();
  setPlatform(nativePlatform);
  vi.restoreAllMocks();
});

const server: ServerRecord = {
  id: "S",
  name: "alpha",
  host: "h",
  port: 22,
  username: "u",
  authType: "password",
  createdAt: 0,
};

function Where() {
  return <p data-testid="where">{useLocation().pathname}</p>;
}

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

async function mount(opts: {
  servers?: ServerRecord[];
  clients?: Record<string, FakeClient>;
  answers?: Answers;
  lang?: "ja" | "en";
  resolveAuth?: ResolveAuth;
  pool?: ReturnType<typeof fakePool>;
}): Promise<FakePlatform> {
  const answers: Answers = {
    tmux_local_list_sessions: () => [],
    tmux_local_list_activity: () => "",
    ...opts.answers,
  };
  const host = fakeHost((cmd, args) => (answers[cmd] ? answers[cmd](args) : null));
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  const pool = opts.pool ?? fakePool(opts.clients ?? {});
  await renderWithLang(
    <MemoryRouter initialEntries={["/"]}>
      <Routes>
        <Route
          path="/"
          element={
            <Workspace
              pool={pool}
              storage={memoryStorage()}
              servers={opts.servers ?? []}
              resolveAuth={opts.resolveAuth ?? (async () => ({ Password: "pw" }))}
            />
          }
        >
          <Route path="settings" element={<p data-testid="settings-screen">settings</p>} />
        </Route>
      </Routes>
      <Where />
    </MemoryRouter>,
    opts.lang ?? "en",
  );
  return host;
}

const tabLabels = () => screen.queryAllByTestId("tab").map((t) => t.textContent);

describe("Workspace", () => {
  it("is usable with no servers: the empty state leads to the settings", async () => {
    await mount({ lang: "ja" });
    expect(screen.queryByText("サーバーが未登録です。")).not.toBeNull();
    expect(screen.queryByTestId("tab-bar")).toBeNull();
    fireEvent.click(screen.getByText("サーバーを追加"));
    await until(() => expect(screen.queryByTestId("settings-screen")).not.toBeNull());
    expect(screen.getByTestId("where").textContent).toBe("/settings");
    expect(screen.queryByTestId("terminal-area")).toBeNull();
    expect(screen.getByTestId("sidebar-settings").getAttribute("aria-current")).toBe("page");
  });

  it("offers a local shell while servers are connecting; the shell opens as a tab", async () => {
    await mount({ servers: [server] });
    expect(screen.queryByText("Connecting…")).not.toBeNull();
    fireEvent.click(screen.getByText("Open Local shell"));
    await until(() => expect(tabLabels()).toEqual(["shellclose"]));
    expect(screen.queryByTestId("empty-state")).toBeNull();
    expect(within(screen.getByTestId("local-group")).queryByText("shell")).not.toBeNull();
  });

  it("kills a window from the context menu after confirmation", async () => {
    const client = fakeClient({
      work: [
        { index: 0, name: "vim", active: true },
        { index: 1, name: "", active: false },
      ],
    });
    const host = await mount({
      servers: [server],
      clients: { S: client },
      answers: {
        "plugin:menu|new": () => ({ rid: 1 }),
        "plugin:menu|popup": () => "kill",
        "plugin:dialog|message": () => "Ok",
      },
    });
    await until(() => expect(tabLabels()).toEqual(["alpha/vimclose", "alpha/w1close"]));
    fireEvent.contextMenu(within(screen.getByTestId("sidebar")).getByText("vim"));
    await until(() => expect(tabLabels()).toEqual(["alpha/workclose"]));
    expect(host.callsOf("plugin:menu|new")[0].items).toEqual([
      { id: "rename", text: "Rename…" },
      { id: "new", text: "New Window" },
      { separator: true },
      { id: "kill", text: "Kill Window…" },
    ]);
    expect(host.callsOf("plugin:dialog|message")).toEqual([
      {
        message: 'tmux ウィンドウ "vim" を kill しますか？',
        title: "Kill Window",
        kind: "warning",
        buttons: "OkCancel",
      },
    ]);
    expect(client.calls).toContainEqual(["tmuxKillWindow", "work", 0]);
  });

  it("renames a sole session through the prompt and keeps its tab open and active", async () => {
    const sessions = { work: [{ index: 0, name: "zsh", active: true }] } as Record<
      string,
      { index: number; name: string; active: boolean }[]
    >;
    const client = fakeClient(sessions);
    client.tmuxRenameSession = async (old, to) => {
      const from = typeof old === "string" ? old : old.name;
      client.calls.push(["tmuxRenameSession", from, to]);
      sessions[to] = sessions[from];
      delete sessions[from];
      return to;
    };
    await mount({
      servers: [server],
      clients: { S: client },
      answers: { "plugin:menu|new": () => ({ rid: 1 }), "plugin:menu|popup": () => "rename" },
    });
    await until(() => expect(tabLabels()).toEqual(["alpha/workclose"]));
    fireEvent.click(screen.getByTestId("tab"));
    fireEvent.contextMenu(screen.getByTestId("sidebar-entry"));
    const field = await screen.findByRole("textbox", { name: "New name" });
    expect((field as HTMLInputElement).value).toBe("zsh");
    fireEvent.change(field, { target: { value: "  main " } });
    fireEvent.submit(field);
    await until(() => expect(tabLabels()).toEqual(["alpha/mainclose"]));
    expect(client.calls).toContainEqual(["tmuxRenameSession", "work", "main"]);
    expect(screen.getByTestId("tab").getAttribute("aria-selected")).toBe("true");
  });

  it("shows the newest failure in the banner until it is clicked", async () => {
    const client = fakeClient({
      work: [
        { index: 0, name: "a", active: true },
        { index: 1, name: "b", active: false },
      ],
    });
    const failures = ["Not connected", "exec timed out"];
    client.tmuxNewWindow = async () => Promise.reject(failures.shift());
    await mount({ servers: [server], clients: { S: client } });
    const add = await screen.findByLabelText("New window in this session");
    fireEvent.click(add);
    await until(() => expect(screen.getByRole("alert").textContent).toContain("Not connected"));
    fireEvent.click(add);
    await until(() =>
      expect(screen.getByRole("alert").textContent).toBe("exec timed out (click to dismiss)"),
    );
    fireEvent.click(screen.getByRole("alert"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("writes a dropped image to the attached SSH session's server and types the server's path", async () => {
    const client = fakeClient({ work: [{ index: 0, name: "a", active: true }] });
    // The server's side of the upload: the new file's path, each chunk, the size.
    client.exec = async (cmd: string) => {
      client.calls.push(["exec", cmd]);
      if (cmd.includes("set -C")) return "FILE=/srv/.cache/plvr-images/plvr-1.png\n";
      return cmd.startsWith("wc -c") ? "6\n" : "OK\n";
    };
    const host = await mount({
      servers: [server],
      clients: { S: client },
      answers: {
        read_file_base64: () => "iVBORw0K",
        save_temp_image: (a) => `/cache/plvr-1.${a.extension}`,
      },
    });
    await until(() => expect(tabLabels()).toHaveLength(1));
    fireEvent.click(screen.getByTestId("tab"));
    await until(() => expect(client.calls.some(([c]) => c === "attachShell")).toBe(true));
    act(() =>
      host.emit(DRAG_DROP_EVENT, {
        type: "drop",
        paths: ["/d/doc.pdf", "/d/shot.PNG"],
        position: { x: 1, y: 1 },
      }),
    );
    await until(() =>
      // The session never asked for bracketed paste: the bare path.
      expect(client.calls).toContainEqual(["shellWrite", "/srv/.cache/plvr-images/plvr-1.png"]),
    );
    expect(host.callsOf("read_file_base64")).toEqual([{ path: "/d/shot.PNG" }]);
  });

  it("Escape leaves full screen unless a tab name is being edited", async () => {
    const client = fakeClient({ work: [{ index: 0, name: "a", active: true }] });
    const host = await mount({
      servers: [server],
      clients: { S: client },
      answers: { "plugin:window|is_fullscreen": () => true },
    });
    await until(() => expect(tabLabels()).toHaveLength(1));
    fireEvent.keyDown(window, { key: "Escape" });
    await until(() =>
      expect(host.callsOf("plugin:window|set_fullscreen")).toEqual([{ value: false }]),
    );
    fireEvent.doubleClick(screen.getByTestId("tab"));
    const field = await screen.findByTestId("rename-field");
    fireEvent.keyDown(field, { key: "Escape" });
    expect(host.callsOf("plugin:window|is_fullscreen")).toHaveLength(1);
    await until(() => expect(screen.queryByTestId("rename-field")).toBeNull());
  });

  it("the drag strip moves the window and goes no further", async () => {
    const host = await mount({});
    const strip = screen.getByTestId("drag-strip");
    const ev = new MouseEvent("pointerdown", { bubbles: true, cancelable: true });
    const below = vi.fn();
    document.body.addEventListener("pointerdown", below);
    strip.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    expect(below).not.toHaveBeenCalled();
    expect(host.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("Escape in the rename prompt cancels it without leaving full screen", async () => {
    const client = fakeClient({ work: [{ index: 0, name: "zsh", active: true }] });
    const host = await mount({
      servers: [server],
      clients: { S: client },
      answers: {
        "plugin:menu|new": () => ({ rid: 1 }),
        "plugin:menu|popup": () => "rename",
        "plugin:window|is_fullscreen": () => true,
      },
    });
    await until(() => expect(tabLabels()).toHaveLength(1));
    fireEvent.contextMenu(screen.getByTestId("sidebar-entry"));
    const field = await screen.findByRole("textbox", { name: "New name" });
    fireEvent.keyDown(field, { key: "Escape" });
    await until(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(host.callsOf("plugin:window|is_fullscreen")).toEqual([]);
    expect(client.calls.map(([c]) => c)).not.toContain("tmuxRenameSession");
  });

  it("Disconnect turns the server's header into reconnect, which reports missing credentials", async () => {
    const client = fakeClient({ work: [{ index: 0, name: "a", active: true }] });
    let auth: { Password: string } | null = { Password: "pw" };
    await mount({ servers: [server], clients: { S: client }, resolveAuth: async () => auth });
    fireEvent.click(await screen.findByLabelText("Disconnect"));
    const reconnect = await screen.findByText("reconnect");
    auth = null;
    fireEvent.click(reconnect);
    await until(() =>
      expect(screen.getByRole("alert").textContent).toBe(
        "No credentials for alpha (click to dismiss)",
      ),
    );
    auth = { Password: "pw" };
    fireEvent.click(screen.getByText("reconnect"));
    await until(() => expect(screen.queryByLabelText("Disconnect")).not.toBeNull());
  });

  it("asks for the password of an Ask-each-time server in a page dialog; Cancel skips it", async () => {
    const ask = { ...server, authType: "passwordPrompt" };
    const pool = fakePool({ S: fakeClient({ work: [{ index: 0, name: "a", active: true }] }) });
    await pool.disconnectClient("S"); // connects only when asked
    try {
      await mount({
        servers: [ask],
        pool,
        resolveAuth: (s) => resolveServerAuth(s),
      });
      const name = "Password for alpha (u@h)";
      const dialog = await screen.findByRole("dialog", { name });
      fireEvent.click(within(dialog).getByText("Cancel"));
      await until(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(screen.queryByText("reconnect")).not.toBeNull();
      fireEvent.click(screen.getByText("reconnect"));
      const again = await screen.findByRole("dialog", { name });
      const field = within(again).getByLabelText(name) as HTMLInputElement;
      expect(field.type).toBe("password");
      // The field has the keyboard, and keeps it when something behind the
      // dialog takes focus.
      expect(document.activeElement).toBe(field);
      screen.getByText("reconnect").focus();
      expect(document.activeElement).toBe(field);
      fireEvent.change(field, { target: { value: "typed-pw" } });
      fireEvent.click(within(again).getByText("OK"));
      await until(() => expect(screen.queryByLabelText("Disconnect")).not.toBeNull());
      // Kept for the page's life: connecting again asks nothing.
      expect(await resolveServerAuth(ask)).toEqual({ Password: "typed-pw" });
    } finally {
      secretCache.clear();
    }
  });
});
