import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { screenText } from "./testing/emulator";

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
    paneSgr: string[];
    clientSgr: string[];
  }[];
};

// tmux's dump with attributes, read back by a second emulator: every cell up
// to where tmux stopped the row must carry the same character and attributes.
// (Both sides decode SGR alike, so this checks where attributes land: through
// cursor moves, erases, scrolling and the alternate screen.)
function attributeDiffs(t: TerminalEmulator, dump: string[]): string[] {
  const ref = new TerminalEmulator(t.cols, t.rows);
  const diffs: string[] = [];
  dump.forEach((line, r) => {
    ref.write(`\x1b[${r + 1};1H${line}`);
    const extent = ref.wrapNext ? t.cols : ref.curCol;
    const [ours, theirs] = [t.getScreenLines()[r], ref.getScreenLines()[r]];
    for (let c = 0; c < extent; c++) {
      const [a, b] = [ours.cell(c), theirs.cell(c)];
      // Erase in line with a wrap pending clears the cursor's cell, the last
      // column, as intended here; tmux keeps that cell (top's header bar).
      if (c === t.cols - 1 && a.char === " " && b.char === " " && a.attrs.bg === -1) continue;
      if (JSON.stringify(a) !== JSON.stringify(b)) {
        diffs.push(`row ${r} col ${c}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
        break;
      }
    }
  });
  return diffs;
}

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
      expect(attributeDiffs(t, snap[side === "pane" ? "paneSgr" : "clientSgr"])).toEqual([]);
    },
  );
});
