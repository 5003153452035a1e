// A tmux server of the caller's own, for tests and benchmarks on either
// half's side: its socket in a new temporary directory (TMUX_TMPDIR), so the
// user's tmux and any other test's are never touched. Give `dir` as
// TMUX_TMPDIR to what should use the same server (the application, the
// bridge); `stop()` ends the server and removes the directory.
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
