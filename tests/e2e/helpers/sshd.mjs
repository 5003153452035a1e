// A real OpenSSH server on 127.0.0.1 for end-to-end tests, with password login
// for a user of its own (useradd/chpasswd, as the native tests do). Its
// sessions run tmux on a private socket directory owned by that user, which
// `tmux(...)` reaches as root. `stop()` ends sshd, that tmux server and the
// directory.
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freePort, waitFor } from "../harness.mjs";

export const user = { name: "plovrintest", password: "pl0vrin-test-pw" };

export async function startSshd() {
  try {
    execFileSync("id", [user.name], { stdio: "ignore" });
  } catch {
    execFileSync("useradd", ["-m", "-s", "/bin/sh", user.name], { stdio: "ignore" });
  }
  execFileSync("chpasswd", [], { input: `${user.name}:${user.password}\n` });
  const uid = Number(execFileSync("id", ["-u", user.name], { encoding: "utf8" }).trim());
  const gid = Number(execFileSync("id", ["-g", user.name], { encoding: "utf8" }).trim());
  const dir = mkdtempSync(join(tmpdir(), "plovrin-e2e-sshd-"));
  chmodSync(dir, 0o755);
  const tmuxDir = join(dir, "tmux");
  mkdirSync(tmuxDir, { mode: 0o700 });
  chownSync(tmuxDir, uid, gid);
  mkdirSync("/run/sshd", { recursive: true, mode: 0o755 });
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", join(dir, "host_key")]);
  const port = await freePort();
  writeFileSync(
    join(dir, "sshd_config"),
    [
      "ListenAddress 127.0.0.1",
      `Port ${port}`,
      `HostKey ${join(dir, "host_key")}`,
      "PidFile none",
      "PasswordAuthentication yes",
      "KbdInteractiveAuthentication no",
      "PubkeyAuthentication no",
      "UsePAM no",
      "PrintMotd no",
      "LogLevel INFO",
      `SetEnv TMUX_TMPDIR=${tmuxDir}`,
      "",
    ].join("\n"),
  );
  const child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(dir, "sshd_config")], { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  await waitFor("sshd", () => /Server listening/.test(log) || child.exitCode !== null, 10000);
  if (child.exitCode !== null) throw new Error(`sshd: ${log}`);
  const socket = join(tmuxDir, `tmux-${uid}`, "default");
  const tmux = (...args) => execFileSync("tmux", ["-S", socket, ...args], { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  return {
    host: "127.0.0.1",
    port,
    tmux,
    log: () => log,
    /** Kills sshd's per-connection processes, as a dropped connection does. */
    dropConnections() {
      let pids = "";
      try {
        pids = execFileSync("pgrep", ["-P", String(child.pid)], { encoding: "utf8" });
      } catch {
        // none open
      }
      for (const pid of pids.split("\n").filter(Boolean)) {
        try {
          process.kill(Number(pid), "SIGKILL");
        } catch {
          // already gone
        }
      }
    },
    async stop() {
      try {
        tmux("kill-server");
      } catch {
        // no tmux server
      }
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
