// A real OpenSSH server on 127.0.0.1 (or inside a network namespace of the
// test's, testing/netns.ts) for the remote layer's tests: host and
// user keys made with ssh-keygen in a temp dir, its own config (key login for
// root, authorized keys and pid file in the temp dir), `/usr/sbin/sshd -D -e`
// started as a child and killed by `stop`. The server's sessions get
// TMUX_TMPDIR (a dir of their own), so remote tmux runs on a private socket,
// and a HOME of their own, so no rc file of the login user is read.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import configTemplate from "../../../../tests/support/sshd_config.in?raw";

export const SSHD_BINARY = "/usr/sbin/sshd";

/** Fills in the fields of the sshd_config shared with the native fixture. */
function fillTemplate(template: string, fields: Record<string, string>): string {
  const text = template.replace(/@([A-Z_]+)@/g, (mark, name: string) => fields[name] ?? mark);
  const unfilled = /@[A-Z_]+@/.exec(text);
  if (unfilled) throw new Error(`sshd_config.in: no value for ${unfilled[0]}`);
  return text;
}

/** Whether the fixture can run here: sshd and ssh-keygen present, and running as root. */
export function sshdAvailable(): boolean {
  return (
    existsSync(SSHD_BINARY) &&
    existsSync("/usr/bin/ssh-keygen") &&
    typeof process.getuid === "function" &&
    process.getuid() === 0
  );
}

export interface SshdFixture {
  host: string;
  port: number;
  username: string;
  /** The user's private key text (OpenSSH format, no passphrase). */
  privateKey: string;
  /** A second key with the passphrase `keyPassphrase`, also authorized. */
  encryptedKey: string;
  keyPassphrase: string;
  /** A key the server does not accept. */
  unknownKey: string;
  /** TMUX_TMPDIR of the server's sessions; run local tmux with it to inspect. */
  tmuxTmpdir: string;
  /** HOME of the server's sessions. */
  remoteHome: string;
  /** The fixture's temp dir (a HOME for the bridge lives under it: `clientHome`). */
  dir: string;
  clientHome: string;
  /** Runs tmux locally against the server sessions' tmux socket. */
  tmux(...args: string[]): string;
  /** What sshd wrote to its standard error (LogLevel INFO and up when asked for). */
  log(): string;
  /** Kills every per-connection process of sshd, as a dropped connection does. */
  dropConnections(): void;
  /** Sends `signal` to every per-connection process of sshd (SIGSTOP holds a connection, SIGCONT lets it go on). */
  signalConnections(signal: NodeJS.Signals): void;
  stop(): Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      server.close(() => resolve(port));
    });
  });
}

function portAccepts(host: string, port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host, port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

function keygen(path: string, type: string, passphrase = ""): string {
  execFileSync(
    "/usr/bin/ssh-keygen",
    ["-q", "-t", type, "-N", passphrase, "-C", "plovrin-test", "-f", path],
    {
      stdio: "ignore",
    },
  );
  return readFileSync(path, "utf8");
}

/** The login with a password (made with useradd and chpasswd), shared with the native tests. */
export const PASSWORD_USER = { name: "plovrintest", password: "pl0vrin-test-pw" };

const USER_DB_LOCK = "/tmp/plovrintest-user.lock";

/**
 * Runs a command that changes the user database (useradd, usermod, userdel,
 * chpasswd) while no other test process does: they run side by side, and the
 * tools fail at once on a database another one holds.
 */
export function changeUsers(...args: string[]): string {
  return execFileSync("flock", [USER_DB_LOCK, ...args], { encoding: "utf8" });
}

/** Test users are named `plvr<what>-<pid of the test process>`. */
const TEST_USER = /^(plvr[a-z0-9-]*)-(\d+)$/;

/**
 * Makes a user for one test file (no home of its own, no password), named
 * after the test process: removed again by `removeUser` in the file's
 * afterAll and, should that not run (a hook that ran out of time, a worker
 * that was ended), by `removeLeftUsers` once the run is over.
 */
export function addUser(name: string, shell: string): void {
  if (TEST_USER.exec(name)?.[2] !== String(process.pid)) throw `not a test user name: ${name}`;
  changeUsers("useradd", "-M", "-N", "-p", "*", "-s", shell, name);
}

/**
 * Removes the test users whose test process has ended; those of a run still
 * going on beside this one stay.
 */
export function removeLeftUsers(): void {
  for (const line of readFileSync("/etc/passwd", "utf8").split("\n")) {
    const name = line.split(":")[0];
    const pid = TEST_USER.exec(name)?.[2];
    if (pid === undefined) continue;
    try {
      process.kill(Number(pid), 0);
      continue; // still running
    } catch {
      removeUser(name);
    }
  }
}

/**
 * Removes a user a test made, after ending what still runs as that user (a
 * tmux server, a background job of its rc files): userdel refuses a user
 * with processes, and the account would outlive the test.
 */
export function removeUser(name: string): void {
  try {
    execFileSync("pkill", ["-KILL", "-u", name]);
  } catch {
    // nothing ran as the user
  }
  for (let tries = 0; ; tries++) {
    try {
      changeUsers("userdel", name);
      return;
    } catch (err) {
      // Processes just killed may not have been reaped yet.
      if (tries >= 20 || !/currently used/.test(String(err))) return;
      execFileSync("sleep", ["0.1"]);
    }
  }
}

function ensurePasswordUser(): void {
  // Test processes run side by side and each may be the first: the user
  // database is changed by one of them at a time.
  const { name, password } = PASSWORD_USER;
  changeUsers(
    "sh",
    "-c",
    `id ${name} >/dev/null 2>&1 || useradd -m -s /bin/sh ${name}; echo ${name}:${password} | chpasswd`,
  );
}

/** PASSWORD_USER as an account to log in as (`SshdOptions.user`), made when missing. */
export function passwordAccount(): { name: string; uid: number; gid: number } {
  ensurePasswordUser();
  const id = (flag: string) =>
    Number(execFileSync("id", [flag, PASSWORD_USER.name], { encoding: "utf8" }).trim());
  return { name: PASSWORD_USER.name, uid: id("-u"), gid: id("-g") };
}

export interface SshdOptions {
  /**
   * A local account to log in as instead of the current (root) one: the
   * fixture's files are made readable for it and its HOME and tmux directory
   * are its own. The account must exist and be unlocked.
   */
  user?: { name: string; uid: number; gid: number };
  /** More variables for the server's sessions. */
  env?: Record<string, string>;
  /**
   * Password login for PASSWORD_USER, and sshd logging at INFO ("Failed
   * password …"). Its logins are PASSWORD_USER's: it is `user` unless another
   * is given, so that their HOME and tmux are this fixture's, not /tmp's.
   */
  passwords?: boolean;
  /**
   * Runs sshd inside a network namespace (testing/netns.ts), listening on the
   * namespace's address; its sessions then see the namespace's own loopback.
   */
  netns?: { name: string; address: string };
  /** More sshd_config lines. */
  config?: string[];
}

export async function startSshd(options: SshdOptions = {}): Promise<SshdFixture> {
  // Without a `user`, passwordAccount below makes the account.
  if (options.passwords && options.user) ensurePasswordUser();
  const dir = mkdtempSync(join(tmpdir(), "plvr-sshd-"));
  const clientHome = join(dir, "client-home");
  const tmuxTmpdir = join(dir, "tmux");
  const remoteHome = join(dir, "remote-home");
  mkdirSync(clientHome);
  mkdirSync(remoteHome);
  mkdirSync(tmuxTmpdir, { mode: 0o700 });
  if (!existsSync("/run/sshd")) mkdirSync("/run/sshd", { recursive: true, mode: 0o755 });

  keygen(join(dir, "host_ed25519"), "ed25519");
  const privateKey = keygen(join(dir, "user_ed25519"), "ed25519");
  const keyPassphrase = "test pass phrase";
  const encryptedKey = keygen(join(dir, "user_enc"), "ed25519", keyPassphrase);
  const unknownKey = keygen(join(dir, "stranger"), "ed25519");
  writeFileSync(
    join(dir, "authorized_keys"),
    readFileSync(join(dir, "user_ed25519.pub"), "utf8") +
      readFileSync(join(dir, "user_enc.pub"), "utf8"),
    { mode: 0o600 },
  );

  const user = options.user ?? (options.passwords ? passwordAccount() : undefined);
  if (user) {
    // sshd reads the authorized keys as the user.
    chmodSync(dir, 0o755);
    chmodSync(join(dir, "authorized_keys"), 0o644);
    for (const own of [remoteHome, tmuxTmpdir]) chownSync(own, user.uid, user.gid);
  }
  const extraEnv = Object.entries(options.env ?? {})
    .map(([k, v]) => ` ${k}=${v}`)
    .join("");

  const port = await freePort();
  const listenAddress = options.netns?.address ?? "127.0.0.1";
  const config = join(dir, "sshd_config");
  const logLevel = process.env.PLVR_SSHD_LOGLEVEL ?? (options.passwords ? "INFO" : "ERROR");
  writeFileSync(
    config,
    [
      fillTemplate(configTemplate, {
        LISTEN_ADDRESS: listenAddress,
        PORT: String(port),
        HOST_KEY: join(dir, "host_ed25519"),
        PID_FILE: join(dir, "sshd.pid"),
        AUTHORIZED_KEYS: join(dir, "authorized_keys"),
        PASSWORD_AUTHENTICATION: options.passwords ? "yes" : "no",
        LOG_LEVEL: logLevel,
      }),
      // The sessions' HOME is a temp dir of their own: the login user's rc
      // files (which may do anything) are not read, and tmux finds no config.
      `SetEnv TMUX_TMPDIR=${tmuxTmpdir} HOME=${remoteHome}${extraEnv}`,
      ...(options.config ?? []),
      "",
    ].join("\n"),
  );

  // `ip netns exec` enters the namespace and then runs sshd in its own place.
  const command = options.netns
    ? ["/usr/sbin/ip", "netns", "exec", options.netns.name, SSHD_BINARY]
    : [SSHD_BINARY];
  const child: ChildProcess = spawn(command[0], [...command.slice(1), "-D", "-e", "-f", config], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr?.on("data", (chunk: Buffer) => {
    log += chunk.toString();
    if (process.env.PLVR_SSHD_LOGLEVEL) process.stderr.write("[sshd] " + chunk.toString());
  });
  let exited = false;
  const done = new Promise<void>((resolve) =>
    child.once("exit", () => {
      exited = true;
      resolve();
    }),
  );

  // The user's tmux server, reached through its socket.
  const socketArgs = user ? ["-S", join(tmuxTmpdir, `tmux-${user.uid}`, "default")] : [];

  // Every tmux server the logins started here, whoever logged in: one left
  // running outlives its removed socket and keeps its user from being removed.
  const killTmuxServers = () => {
    let owners: string[] = [];
    try {
      owners = readdirSync(tmuxTmpdir).filter((name) => name.startsWith("tmux-"));
    } catch {
      // no login ran tmux
    }
    for (const owner of owners) {
      try {
        execFileSync("/usr/bin/tmux", ["-S", join(tmuxTmpdir, owner, "default"), "kill-server"], {
          env: { ...process.env, TMUX: "" },
          stdio: "ignore",
        });
      } catch {
        // no tmux server
      }
    }
  };

  // Never outlive the test process, even when `stop` is not reached.
  const onExit = () => {
    killTmuxServers();
    if (!exited) child.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
  };
  process.once("exit", onExit);

  const deadline = Date.now() + 10_000;
  while (!(await portAccepts(listenAddress, port))) {
    if (exited || Date.now() > deadline) {
      child.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
      throw new Error("sshd did not start: " + log);
    }
    await new Promise((r) => setTimeout(r, 50));
  }

  const tmux = (...args: string[]) => {
    try {
      return execFileSync("/usr/bin/tmux", [...socketArgs, ...args], {
        env: { ...process.env, TMUX_TMPDIR: tmuxTmpdir, TMUX: "" },
        encoding: "utf8",
        stdio: ["ignore", "pipe", "pipe"],
      });
    } catch (e) {
      const err = e as { stdout?: string; stderr?: string };
      return (err.stdout ?? "") + (err.stderr ?? "");
    }
  };

  // A connection is one sshd process, or two when sshd separates privileges
  // (the monitor and the user's child, which holds the socket): both.
  const connectionProcesses = (): string[] => {
    const children = (parent: string) => {
      try {
        return execFileSync("pgrep", ["-P", parent], { encoding: "utf8" })
          .split("\n")
          .filter(Boolean);
      } catch {
        return []; // none
      }
    };
    const isSshd = (pid: string) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "sshd";
      } catch {
        return false;
      }
    };
    const found: string[] = [];
    for (const pid of children(String(child.pid))) {
      found.push(pid);
      found.push(...children(pid).filter(isSshd));
    }
    return found;
  };

  const signalConnections = (signal: NodeJS.Signals) => {
    for (const pid of connectionProcesses()) {
      try {
        process.kill(Number(pid), signal);
      } catch {
        // already gone
      }
    }
  };

  return {
    host: listenAddress,
    port,
    username: user?.name ?? userInfo().username,
    privateKey,
    encryptedKey,
    keyPassphrase,
    unknownKey,
    tmuxTmpdir,
    remoteHome,
    dir,
    clientHome,
    tmux,
    log: () => log,
    dropConnections() {
      signalConnections("SIGKILL");
    },
    signalConnections,
    async stop() {
      process.removeListener("exit", onExit);
      killTmuxServers();
      if (!exited) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await done;
      clearTimeout(timer);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
