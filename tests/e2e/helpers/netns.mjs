// Runs a test file in a network namespace of its own, so that it owns every
// loopback address: the application's build names the hook relay at
// 127.0.0.1:8787, and a test that starts (or withholds) a relay there must
// not meet another one on this machine. The file runs itself again under
// `unshare --net` with the same Node arguments; its output is the inner run's.
import { spawnSync } from "node:child_process";

const MARK = "PLOVRIN_E2E_NETNS";

/** True inside the namespace; outside, runs the file there and returns false. */
export function inPrivateNetwork() {
  if (process.env[MARK] === "1") return true;
  const user = process.getuid() === 0 ? [] : ["--map-root-user"];
  const node = [process.execPath, ...process.execArgv, ...process.argv.slice(1)];
  const run = spawnSync(
    "unshare",
    [...user, "--net", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", ...node],
    { stdio: "inherit", env: { ...process.env, [MARK]: "1" } },
  );
  if (run.error || run.status === null) {
    // Without a namespace the file cannot run: say so, never skip in silence.
    console.error(`cannot run in a network namespace of its own: ${run.error ?? run.signal}`);
  }
  process.exitCode = run.status ?? 1;
  return false;
}
