import { describe, expect, it } from "vitest";
import type { ServerRecord } from "../../store";
import { server as makeServer, sshTab } from "../state/testing/fakes";
import { fillPlaceholders, ja } from "../../i18n";
import { groupTabs, localizeTmuxTexts, sessionLabel, siblingCount, tabBarLabel } from "./labels";
import type { LocalTabLike } from "./types";

const server = (id: string): ServerRecord => makeServer(id, { name: id.toUpperCase() });
const ssh = sshTab;
const local = (id: string, label = "shell"): LocalTabLike => ({ id, type: "local", label });

describe("groupTabs", () => {
  it("groups by server in the list's order whatever their tabs' order, then by session", () => {
    const tabs = [
      local("local-shell:1"),
      ssh("b", "work", 0),
      ssh("a", "main", 1),
      ssh("b", "other", 2),
      ssh("b", "work", 3),
      ssh("gone", "x", 0),
    ];
    const { localTabs, serverGroups } = groupTabs(tabs, [
      server("a"),
      server("b"),
      server("c"),
      server("d"),
    ]);
    expect(localTabs.map((t) => t.id)).toEqual(["local-shell:1"]);
    expect(
      serverGroups.map((g) => [
        g.server.id,
        g.sessions.map((s) => [s.sessionName, s.tabs.map((t) => t.windowIndex)]),
      ]),
    ).toEqual([
      ["a", [["main", [1]]]],
      [
        "b",
        [
          ["work", [0, 3]],
          ["other", [2]],
        ],
      ],
      ["c", []],
      ["d", []],
    ]);
  });
});

describe("labels", () => {
  it.each([
    ["plvr-abcdefghijklmnopqrst", "abcdefghijklmnop"],
    ["plvr-", "(no session)"],
    ["plvr-plvr-x", "plvr-x"],
    ["work", "work"],
    ["", "(no session)"],
  ])("session %j is labelled %j", (name, label) => {
    expect(sessionLabel(name)).toBe(label);
  });

  it("tab bar: the full session name for a session's only open tab, else the window", () => {
    const a = ssh("s", "plvr-a-very-long-session-name", 0, "vim");
    const b = ssh("s", "plvr-a-very-long-session-name", 3);
    expect(tabBarLabel(a, siblingCount(a, [a]))).toBe("plvr-a-very-long-session-name");
    expect(tabBarLabel(a, siblingCount(a, [a, b]))).toBe("vim");
    expect(tabBarLabel(b, siblingCount(b, [a, b]))).toBe("w3");
    expect(tabBarLabel(local("l", "dev"), 1)).toBe("dev");
  });
});

describe("tmux's texts in a banner", () => {
  it("come from the string table in the interface's language", () => {
    const t = (key: string, values?: Record<string, unknown>) =>
      fillPlaceholders(ja[key as keyof typeof ja], values);
    expect(localizeTmuxTexts("Attach failed: tmux ended: no sessions", t)).toBe(
      "Attach failed: tmux が終了しました: no sessions",
    );
    expect(localizeTmuxTexts("Attach failed: tmux did not take the terminal", t)).toBe(
      "Attach failed: tmux が端末を引き継ぎませんでした",
    );
    expect(localizeTmuxTexts("Reconnect failed: refused", t)).toBe("Reconnect failed: refused");
  });
});
