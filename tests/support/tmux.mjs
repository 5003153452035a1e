// A tmux server of its own for an end-to-end test: its socket in a temporary
// directory (TMUX_TMPDIR), so the user's tmux is never touched. `stop()` ends
// the server and removes the directory.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function privateTmux(prefix, { env: extraEnv = {}, args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const env = { ...process.env, TMUX_TMPDIR: dir, ...extraEnv };
  delete env.TMUX;
  const tmux = (...more) => execFileSync("tmux", [...args, ...more], { env, encoding: "utf8" });
  return {
    dir,
    tmux,
    stop() {
      try {
        tmux("kill-server");
      } catch {
        // already gone
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
