// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { StrictMode, useEffect } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { memoryStorage } from "../../store";
import { WorkspaceProvider, useWorkspace, type WorkspaceApi } from "./index";
import { FakePool, FakeTerminal, server, settle, quietPlatform } from "./testing/fakes";
import type { FakePlatform } from "../../platform/testing/fakePlatform";

let host: FakePlatform;
beforeEach(() => {
  vi.useFakeTimers();
  host = quietPlatform();
  setPlatform(host);
  vi.spyOn(console, "debug").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setPlatform(nativePlatform);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("WorkspaceProvider", () => {
  it("a shell picked on a settings screen (under StrictMode) leaves it and attaches once the terminal is there", async () => {
    host.answers.local_spawn = () => "local-1";
    let api!: WorkspaceApi;
    let path = "";
    function Probe() {
      api = useWorkspace();
      const location = useLocation();
      useEffect(() => {
        path = location.pathname;
      });
      return null;
    }
    render(
      <StrictMode>
        <MemoryRouter initialEntries={["/settings/servers"]}>
          <WorkspaceProvider
            pool={new FakePool()}
            servers={[server("s")]}
            storage={memoryStorage()}
          >
            <Probe />
          </WorkspaceProvider>
        </MemoryRouter>
      </StrictMode>,
    );
    await act(() => settle());
    act(() => api.openLocalShell());
    act(() => api.openTab(api.tabs[0].id));
    expect(path).toBe("/");
    expect(api.activeTabId).toBe(api.tabs[0].id);
    expect(host.commands()).not.toContain("local_spawn");
    const terminal = new FakeTerminal();
    await act(async () => {
      api.terminalRef(terminal);
      await settle();
    });
    expect(host.callsOf("local_spawn")).toContainEqual({ command: null });
    expect(api.tabs[0]).toMatchObject({ sessionId: "local-1" });
    act(() => api.handleData("ls\r"));
    expect(host.callsOf("local_send")).toContainEqual({ sessionId: "local-1", data: "ls\r" });
  });

  it("ends its listeners and timers when the workspace goes", async () => {
    const { unmount } = render(
      <WorkspaceProvider pool={new FakePool()} servers={[]} storage={memoryStorage()} />,
    );
    await act(() => settle());
    unmount();
    await settle();
    host.calls.length = 0;
    host.emit("app:close-requested", null);
    vi.advanceTimersByTime(30_000);
    await settle();
    expect(host.calls).toEqual([]);
  });

  it("useWorkspace outside the provider says so", () => {
    function Lost() {
      useWorkspace();
      return null;
    }
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Lost />)).toThrow("useWorkspace outside WorkspaceProvider");
  });
});
