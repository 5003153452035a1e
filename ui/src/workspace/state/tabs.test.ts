import { describe, expect, it } from "vitest";
import { applyActivityReport } from "./activity";
import {
  mergeLocalTabs,
  mergeRemoteTabs,
  parseSshTabId,
  readOpenTabIds,
  upgradeIndexIds,
  readSidebarWidth,
  reorderTabs,
  toCrLf,
} from "./tabs";
import { sshTab } from "./testing/fakes";
import type { TabRecord } from "./types";

const ssh = sshTab;

describe("stored layout", () => {
  it.each([
    ["900", 600],
    ["100", 180],
    ["300", 300],
    ["320px", 320],
    ["wide", 256],
    [null, 256],
    ["", 256],
  ])("sidebar width %j reads as %d", (stored, width) => {
    expect(readSidebarWidth(stored)).toBe(width);
  });

  it.each([
    ['["a","b"]', ["a", "b"]],
    ['{"a":1}', []],
    ["not json", []],
    ['"a"', []],
    [null, []],
  ])("open tabs %j read as %j", (stored, ids) => {
    expect(readOpenTabIds(stored)).toEqual(ids);
  });
});

describe("parseSshTabId", () => {
  it("keeps colons of the session name", () => {
    expect(parseSshTabId("server-1:a:b:3")).toEqual({
      serverId: "server-1",
      sessionName: "a:b",
      window: 3,
    });
  });
  it("reads a window id as the last piece", () => {
    expect(parseSshTabId("server-1:work:@12")).toEqual({
      serverId: "server-1",
      sessionName: "work",
      window: "@12",
    });
  });
  it.each(["local-tmux:work", "local-shell:17000", "server-1:work:x"])("rejects %s", (id) => {
    expect(parseSshTabId(id)).toBeNull();
  });
});

describe("stored ids of earlier versions", () => {
  it("an open id naming a window by index becomes that window's id-based one", () => {
    const found = [
      { ...ssh("s", "w", 0), id: "s:w:@4", windowId: "@4" },
      { ...ssh("s", "w", 1), id: "s:w:@9", windowId: "@9" },
    ];
    expect(upgradeIndexIds(["s:w:1", "local-tmux:a", "s:w:7", "s:w:@4"], found)).toEqual([
      "s:w:@9",
      "local-tmux:a",
      "s:w:7",
      "s:w:@4",
    ]);
    const ids = ["x"];
    expect(upgradeIndexIds(ids, found)).toBe(ids);
  });
});

describe("tab list merges", () => {
  const shell: TabRecord = { id: "local-shell:1", type: "local", label: "shell" };
  const tmuxA: TabRecord = { id: "local-tmux:a", type: "local", label: "a", tmuxSession: "a" };

  it("a remote pass keeps the user's order, drops windows gone and adds new ones after their server", () => {
    const tabs = [ssh("s", "old", 0), shell, ssh("s", "w", 1)];
    const found = [ssh("s", "w", 1), ssh("s", "w", 2)];
    expect(mergeRemoteTabs(tabs, found).map((t) => t.id)).toEqual([
      "local-shell:1",
      "s:w:1",
      "s:w:2",
    ]);
    // Dragged order: t's window before the shell, s's after; new windows of
    // each server follow that server's last tab, a new server's at the end.
    const dragged = [ssh("t", "x", 0), shell, ssh("s", "w", 2), tmuxA, ssh("s", "w", 1)];
    const listed = [ssh("s", "w", 1), ssh("s", "w", 2), ssh("s", "w", 3), ssh("t", "x", 0)];
    listed.push(ssh("t", "x", 4), ssh("u", "y", 0));
    expect(mergeRemoteTabs(dragged, listed).map((t) => t.id)).toEqual([
      "t:x:0",
      "t:x:4",
      "local-shell:1",
      "s:w:2",
      "local-tmux:a",
      "s:w:1",
      "s:w:3",
      "u:y:0",
    ]);
    const renamed = { ...ssh("s", "w", 1), windowName: "now" };
    expect(mergeRemoteTabs([ssh("s", "w", 1)], [renamed])[0]).toBe(renamed);
  });

  it("a local pass drops gone sessions, appends new ones and keeps the rest in place", () => {
    const tabs = [ssh("s", "w", 0), tmuxA, shell];
    const next = mergeLocalTabs(tabs, ["b"]);
    expect(next.map((t) => t.id)).toEqual(["s:w:0", "local-shell:1", "local-tmux:b"]);
    expect(next[2]).toEqual({ id: "local-tmux:b", type: "local", label: "b", tmuxSession: "b" });
  });

  it("a tab renamed from here keeps its id and no second tab takes it", () => {
    const renamed: TabRecord = { ...tmuxA, label: "z", tmuxSession: "z" };
    expect(mergeLocalTabs([renamed], ["z", "a"]).map((t) => t.id)).toEqual(["local-tmux:a"]);
  });

  it("reorder moves the dragged tab to the target's index and ignores unknown ids", () => {
    const tabs = [shell, tmuxA, ssh("s", "w", 0)];
    expect(reorderTabs(tabs, "s:w:0", "local-shell:1").map((t) => t.id)).toEqual([
      "s:w:0",
      "local-shell:1",
      "local-tmux:a",
    ]);
    expect(reorderTabs(tabs, "x", "local-shell:1")).toBe(tabs);
    expect(reorderTabs(tabs, "local-tmux:a", "local-tmux:a")).toBe(tabs);
  });

  it("captured LF line ends become CR LF", () => {
    expect(toCrLf("a\nb\r\nc")).toBe("a\r\nb\r\nc");
  });
});

describe("applyActivityReport", () => {
  const id = (s: string, i: number) => `S:${s}:${i}`;
  const report = (lines: string[]) => lines.join("\n") + "\n";

  it.each([
    [1, true],
    [2, false],
    [-5, true], // clock steps: later than NOW counts as recent
  ])("activity NOW-%d marks busy=%s", (ago, busy) => {
    const map: Record<string, boolean> = {};
    applyActivityReport(map, report([`work\t2\t${1000 - ago}`, "NOW=1000"]), id);
    expect(map).toEqual({ "S:work:2": busy });
  });

  it("marks nothing without a usable NOW line and skips malformed lines", () => {
    const map: Record<string, boolean> = {};
    applyActivityReport(map, report(["work\t2\t999"]), id);
    applyActivityReport(map, report(["work\t2\t999", "NOW=soon"]), id);
    expect(map).toEqual({});
    applyActivityReport(map, report(["a\tx\t999", "b\t1", "c\t1\t999\textra", "NOW=1000\r"]), id);
    expect(map).toEqual({});
  });

  it("skips the sessions our own clients are attached to (they repeat the user's windows)", () => {
    const map: Record<string, boolean> = {};
    applyActivityReport(
      map,
      report(["__plovrin-0a1b\t2\t999\t@7", "work\t2\t999\t@7", "NOW=1000"]),
      id,
    );
    expect(map).toEqual({ "S:work:2": true });
  });

  it("reads the listing whatever the server's locale: tabs, or the _ tmux prints without UTF-8", () => {
    const byId = (s: string, i: number, w?: string) => `S:${s}:${w ?? i}`;
    const map: Record<string, boolean> = {};
    const lines = ["my_s\t2\t999\t@7", "my_s_3_999_@8", "a\tb_4_1000", "old_5_999", "NOW=1000"];
    applyActivityReport(map, report(lines), byId);
    expect(map).toEqual({
      "S:my_s:@7": true,
      "S:my_s:@8": true,
      "S:a\tb:4": true,
      "S:old:5": true,
    });
  });

  it("one recent window of a local session marks its one tab; grace holds it idle", () => {
    const local = (s: string) => `local-tmux:${s}`;
    const text = report(["w\t0\t900", "w\t1\t1000", "w\t2\t800", "NOW=1000"]);
    const map: Record<string, boolean> = {};
    applyActivityReport(map, text, local);
    expect(map).toEqual({ "local-tmux:w": true });
    const graced: Record<string, boolean> = {};
    applyActivityReport(graced, text, local, new Map([["local-tmux:w", 5000]]), 4000);
    expect(graced).toEqual({ "local-tmux:w": false });
  });
});
