import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { screenText } from "./test-helpers";

// A real session (shell, vim, top, less inside nested tmux) recorded by
// fixtures/record-session.sh, replayed against tmux's own screen dumps.
const dir = new URL("../fixtures/", import.meta.url);
const session = JSON.parse(readFileSync(new URL("session.json", dir), "utf8")) as {
  pane: { cols: number; rows: number };
  client: { cols: number; rows: number };
  snapshots: {
    name: string;
    paneBytes: number;
    clientBytes: number;
    pane: string[];
    client: string[];
  }[];
};

const streams = [
  ["programs' output in the pane", "pane", "session.pane.raw"],
  ["the tmux client's drawing", "client", "session.client.raw"],
] as const;

describe.each(streams)("replaying %s", (_label, side, file) => {
  const raw = readFileSync(new URL(file, dir));
  const { cols, rows } = session[side];
  const t = new TerminalEmulator(cols, rows);
  let fed = 0;
  const decoder = new TextDecoder();

  it.each(session.snapshots.map((s) => [s.name, s] as const))(
    "matches tmux at %s",
    (_name, snap) => {
      const upTo = side === "pane" ? snap.paneBytes : snap.clientBytes;
      t.write(decoder.decode(raw.subarray(fed, upTo), { stream: true }));
      fed = upTo;
      const expected = snap[side];
      expect(screenText(t)).toEqual([...expected, ...new Array(rows - expected.length).fill("")]);
    },
  );
});
