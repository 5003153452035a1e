import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { screenText } from "./testing/emulator";

// Line edits as real tmux draws them: an inner tmux's client runs in an outer
// tmux's pane, whose output (what the client drew) is recorded and replayed
// into the emulator, then compared with the inner tmux's own dump of the
// pane. tmux forwards a pane's deletions as DCH (ESC[H ESC[2P). Only edits
// that leave wide characters whole are compared: where an edit cuts one,
// tmux keeps or drops the half left over, where the emulator (as xterm.js)
// blanks the character whole.

const COLS = 10; // the row's last cells are the ones an edit moves into place
const ROWS = 4; // the client's terminal: the pane's 3 rows and tmux's status line
let dir = "";
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
let tmuxEnv: NodeJS.ProcessEnv = {};
const tmux = (server: string, ...args: string[]) =>
  execFileSync("tmux", ["-L", server, "-f", join(dir, "tmux.conf"), ...args], {
    env: tmuxEnv,
    encoding: "utf8",
  });

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "term-tmux-edits-"));
  tmuxEnv = { ...process.env, TMUX_TMPDIR: dir, LANG: "C.UTF-8", LC_ALL: "C.UTF-8" };
  delete tmuxEnv.TMUX;
  writeFileSync(
    join(dir, "tmux.conf"),
    'set -g default-terminal "xterm-256color"\nset -g status on\n',
  );
  tmux("inner", "new-session", "-d", "-s", "in", "-x", String(COLS), "-y", String(ROWS), "cat");
  tmux(
    "outer",
    "new-session",
    "-d",
    "-s",
    "out",
    "-x",
    String(COLS),
    "-y",
    String(ROWS),
    `env -u TMUX TERM=xterm-256color TMUX_TMPDIR='${dir}' tmux -L inner -f '${dir}/tmux.conf' attach -t in`,
  );
});

afterAll(async () => {
  // The inner server first: the client in the outer pane ends with it.
  for (const server of ["inner", "outer"])
    try {
      tmux(server, "kill-server");
    } catch {
      // gone already
    }
  // Servers and the client end a moment after they are told to; what they
  // still write would come back after the removal.
  await sleep(500);
  rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
});

/**
 * Runs `script` in the inner pane and records what the inner client draws
 * meanwhile; returns that and the inner tmux's dump of the pane.
 */
async function record(name: string, script: string): Promise<{ bytes: string; pane: string }> {
  const file = join(dir, `${name}.raw`);
  for (let i = 0; i < 100 && !tmux("inner", "list-clients").trim(); i++) await sleep(50);
  tmux("outer", "pipe-pane", "-t", "out", `cat > '${file}'`);
  tmux("inner", "respawn-pane", "-k", "-t", "in", `sh -c '${script}; exec sleep 60'`);
  await sleep(1200);
  const pane = tmux("inner", "capture-pane", "-p", "-t", "in");
  tmux("outer", "pipe-pane", "-t", "out");
  await sleep(100);
  return { bytes: existsSync(file) ? readFileSync(file, "utf8") : "", pane };
}

// The text first, drawn; the edit a moment later, forwarded as it is.
const later = (text: string, edit: string) => `printf "${text}"; sleep 0.4; printf "${edit}"`;

describe("line edits through real tmux", () => {
  it.each([
    ["DCH 2 before a wide character and a letter", later("abcdefg\\346\\227\\245X", "\\r\\033[2P")],
    ["DCH 1 on a row ending in a wide character", later("abcdefgh\\346\\227\\245", "\\r\\033[P")],
  ])("%s", async (name, script) => {
    const printed = await record(name.replace(/\W+/g, "-"), script);
    expect(printed.bytes).toContain("\x1b[H");
    const t = new TerminalEmulator(COLS, ROWS);
    t.write(printed.bytes);
    const rows = printed.pane.split("\n").slice(0, ROWS - 1);
    expect(screenText(t).slice(0, ROWS - 1)).toEqual(rows.map((r) => r.trimEnd()));
  });
});
