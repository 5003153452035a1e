// Starts the real application under Xvfb and drives its web view through
// WebKitWebDriver (W3C WebDriver over HTTP on loopback). Every process started
// here is stopped by `stop()`, also when a test fails.
import { spawn, execFileSync } from "node:child_process";
import {
  mkdtempSync,
  mkdirSync,
  rmSync,
  existsSync,
  writeFileSync,
  readFileSync,
  readdirSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const root = resolve(import.meta.dirname, "../..");
export const appBinary = process.env.PLOVRIN_APP ?? join(root, "build/src/lib/plovrin");

export async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.unref();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

/** Polls `check` (sync or async) until it gives a truthy value. */
export async function waitFor(what, check, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function start(cmd, args, env) {
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  return child;
}

/** Parent pid and command name of every process, from /proc. */
function processTable() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      table.set(Number(name), { ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

/** The pids below `root` (children, grandchildren, ...) whose command is `comm`. */
export function descendants(root, comm) {
  const table = processTable();
  const below = (pid) => {
    for (let p = table.get(pid)?.ppid; p; p = table.get(p)?.ppid) if (p === root) return true;
    return false;
  };
  return [...table].filter(([pid, info]) => info.comm === comm && below(pid)).map(([pid]) => pid);
}

/** Resident memory of a process in bytes (0 when it is gone). */
export function residentBytes(pid) {
  try {
    const line = readFileSync(`/proc/${pid}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m);
    return line ? Number(line[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

/** A W3C WebDriver session against WebKitWebDriver. */
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  async request(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }
  /** Runs `fn` (a function's source) in the page; its promise result comes back. */
  async run(fn, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((${fn}).apply(null, Array.from(arguments).slice(0, -1)))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
    const result = await this.request("POST", "/execute/async", { script, args });
    if (!result.ok) throw new Error(result.error);
    return result.value;
  }
  url() {
    return this.request("GET", "/url");
  }
  navigate(url) {
    return this.request("POST", "/url", { url });
  }
  refresh() {
    return this.request("POST", "/refresh", {});
  }
  async screenshot() {
    return Buffer.from(await this.request("GET", "/screenshot"), "base64");
  }
  async waitFor(what, fn, timeoutMs = 20000) {
    return waitFor(what, () => this.run(fn), timeoutMs);
  }
}

/**
 * Starts Xvfb on a free display with a window manager, and a home of its own
 * (`home`: one given by the caller, which stays when this display stops; a
 * later start may use it again). `keyring: false` leaves the bus without a
 * Secret Service; `keyring: "never-answers"` gives it one that the bus starts
 * on demand and that never comes up (a keyring installed but broken).
 * Returns { display, env, home, children, stop }.
 */
export async function startDisplay(
  extraEnv = {},
  { dbus = true, keyring: withKeyring = true, home: givenHome } = {},
) {
  const home = givenHome ?? mkdtempSync(join(tmpdir(), "plovrin-e2e-"));
  const children = [];
  let neverAnswersPid = null;
  const stop = async () => {
    if (neverAnswersPid !== null) {
      try {
        process.kill(Number(readFileSync(neverAnswersPid, "utf8")), "SIGKILL");
      } catch {
        // never started, or gone
      }
    }
    for (const child of children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await Promise.race([new Promise((r) => child.once("exit", r)), sleep(3000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      }
    }
    // The desktop's document portal may have mounted itself under the home.
    for (const mount of [join(home, ".cache/doc")]) {
      try {
        execFileSync("fusermount", ["-uz", mount], { stdio: "ignore" });
      } catch {
        // not mounted
      }
    }
    if (givenHome) return;
    try {
      rmSync(home, { recursive: true, force: true });
    } catch {
      // a busy mount point stays behind in the temporary directory
    }
  };
  try {
    // A free display number: Xvfb fails fast on a taken one, so try a few.
    let display;
    for (let n = 90 + Math.floor(Math.random() * 400); ; n++) {
      if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
      const xvfb = start(
        "Xvfb",
        [`:${n}`, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        process.env,
      );
      children.push(xvfb);
      const up = await waitFor(
        `Xvfb :${n}`,
        () => existsSync(`/tmp/.X11-unix/X${n}`) || xvfb.exitCode !== null,
        10000,
      );
      if (up && xvfb.exitCode === null) {
        display = `:${n}`;
        break;
      }
      children.pop();
    }
    const env = {
      ...process.env,
      DISPLAY: display,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_DATA_HOME: join(home, ".local/share"),
      GDK_BACKEND: "x11",
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      LIBGL_ALWAYS_SOFTWARE: "1",
      NO_AT_BRIDGE: "1",
      ...extraEnv,
    };
    delete env.WAYLAND_DISPLAY;
    if (dbus) {
      // A bus of its own with nothing to activate: a notification daemon or a
      // keyring installed on this machine must not start on it.
      const socket = join(home, "bus");
      const config = join(home, "bus.conf");
      rmSync(socket, { force: true });
      let services = "";
      if (withKeyring === "never-answers") {
        const dir = join(home, "bus-services");
        mkdirSync(dir, { recursive: true });
        // It holds none of the bus's output open, or the test process would
        // wait for it at its end, and it ends with the display.
        neverAnswersPid = join(dir, "service.pid");
        writeFileSync(
          join(dir, "org.freedesktop.secrets.service"),
          "[D-BUS Service]\nName=org.freedesktop.secrets\n" +
            `Exec=/bin/sh -c 'echo $$ > ${neverAnswersPid}; exec /bin/sleep 600 </dev/null >/dev/null 2>&1'\n`,
        );
        services = `<servicedir>${dir}</servicedir>`;
      }
      writeFileSync(
        config,
        `<busconfig><type>session</type><listen>unix:path=${socket}</listen><auth>EXTERNAL</auth>${services}
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`,
      );
      const bus = start("dbus-daemon", [`--config-file=${config}`, "--nofork", "--nopidfile"], env);
      children.push(bus);
      await waitFor("the session bus", () => existsSync(socket) || bus.exitCode !== null, 10000);
      if (bus.exitCode !== null) throw new Error(`dbus-daemon: ${bus.output}`);
      env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${socket}`;
    }
    if (dbus && withKeyring === true) {
      // An unlocked keyring of its own: a keychain write (the relay session's
      // refresh token) must not start gnome-keyring through the bus, whose
      // prompt for a new keyring would take the window's focus.
      const run = join(home, "run");
      mkdirSync(run, { mode: 0o700, recursive: true });
      const keyring = spawn(
        "gnome-keyring-daemon",
        ["--foreground", "--unlock", "--components=secrets"],
        { env: { ...env, XDG_RUNTIME_DIR: run }, stdio: ["pipe", "ignore", "ignore"] },
      );
      keyring.stdin.end("\n");
      children.push(keyring);
      await waitFor(
        "the keyring",
        () => {
          try {
            execFileSync(
              "gdbus",
              [
                "call",
                "--session",
                "--dest",
                "org.freedesktop.DBus",
                "--object-path",
                "/org/freedesktop/DBus",
                "--method",
                "org.freedesktop.DBus.GetNameOwner",
                "org.freedesktop.secrets",
              ],
              { env, stdio: "ignore" },
            );
            return true;
          } catch {
            return keyring.exitCode !== null;
          }
        },
        10000,
      );
    }
    if (!dbus) {
      // No bus at all (and none started on demand for this display).
      env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(home, "no-bus")}`;
    }
    children.push(start("openbox", ["--sm-disable"], env));
    return {
      display,
      env,
      home,
      children,
      stop,
      /** Starts a process on this display; it is stopped with the display. */
      spawn(cmd, args, moreEnv = {}) {
        const child = start(cmd, args, { ...env, ...moreEnv });
        children.push(child);
        return child;
      },
      /** Runs an X client (wmctrl, xdotool) on this display. */
      x: (cmd, ...cmdArgs) => execFileSync(cmd, cmdArgs, { env, encoding: "utf8" }),
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * Starts Xvfb, a window manager, WebKitWebDriver and the application.
 * Returns { session, display, env, stop, ... }.
 * The application gets a session bus of its own (started here; `dbus: false`
 * leaves it none) and reaches no hook relay (`relay: true` lets it reach the
 * one its build names), so that what runs on this machine changes nothing.
 */
export async function startApp({
  env: extraEnv = {},
  args = [],
  dbus = true,
  keyring = true,
  home: givenHome,
  relay = false,
  binary = appBinary,
} = {}) {
  if (!existsSync(binary)) throw new Error(`application not built: ${binary}`);
  const desktop = await startDisplay(extraEnv, { dbus, keyring, home: givenHome });
  const { env, home, display, stop } = desktop;
  try {
    const port = await freePort();
    const driver = desktop.spawn("WebKitWebDriver", [`--port=${port}`]);
    const base = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${base}/status`)).ok);
    const res = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": {
              binary,
              args: ["--automation", ...(relay ? [] : ["--offline"]), ...args],
            },
          },
        },
      }),
    });
    const created = await res.json();
    if (!res.ok) throw new Error(`new session: ${JSON.stringify(created)}\n${driver.output}`);
    const session = new Session(base, created.value.sessionId);
    await session.waitFor(
      "the page",
      () => document.readyState === "complete" && !!window.__PLOVRIN__,
    );
    return {
      session,
      env,
      home,
      display,
      driverOutput: () => driver.output,
      /** The application's pid and its web process's. */
      processes() {
        const [appPid] = descendants(driver.pid, "plovrin");
        const [web] = appPid ? descendants(appPid, "WebKitWebProces") : [];
        return { app: appPid, web };
      },
      /** Runs an X client (wmctrl, xdotool) on the application's display. */
      x: desktop.x,
      async stop() {
        try {
          await fetch(`${base}/session/${session.id}`, { method: "DELETE" });
        } catch {
          // the driver may already be gone
        }
        await stop();
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
