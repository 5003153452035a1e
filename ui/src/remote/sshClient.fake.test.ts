// The client's and pool's event handling and call order over a scripted
// platform (the real-bridge tests cover the same operations end to end).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { fakePlatform, type FakePlatform } from "../platform/testing/fakePlatform";
import { SshClient, SshConnectionPool } from "./index";
import { answered, commandOf, scriptOf } from "./testing/lines";

let fake: FakePlatform;
let nextShell = 1;

beforeEach(() => {
  fake = fakePlatform();
  nextShell = 1;
  fake.handle("ssh_connect", () => "ssh-1");
  fake.handle("ssh_open_shell", () => `shell-${nextShell++}`);
  fake.handle("ssh_shell_write", () => null);
  fake.handle("ssh_shell_resize", () => null);
  fake.handle("ssh_shell_close", () => null);
  fake.handle("ssh_disconnect", () => null);
  // tmux lists our client in our session at once
  fake.handle("ssh_exec", (args) =>
    answered(commandOf(String(args.command)).includes("list-clients") ? "7|||attached,UTF-8" : ""),
  );
  setPlatform(fake);
});
afterEach(() => {
  setPlatform(nativePlatform);
  vi.useRealTimers();
});

const auth = { Password: "pw" };

describe("SshClient events", () => {
  it("routes output by session id only, also from a replaced shell", async () => {
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    const out: string[] = [];
    await c.attachShell(80, 24, (t) => out.push(t));
    await c.attachShell(80, 24, (t) => out.push("2:" + t));
    expect(c.shellId).toBe("shell-2");
    fake.emit("ssh-shell-output", { sessionId: "ssh-1", shellId: "shell-1", data: "old" });
    fake.emit("ssh-shell-output", { sessionId: "ssh-2", shellId: "shell-2", data: "other" });
    fake.emit("ssh-shell-output", { sessionId: "ssh-1", shellId: "shell-2", data: "new" });
    expect(out).toEqual(["2:old", "2:new"]);
  });

  it("shellClosed for another shell changes nothing; for its own shell tells its attach, and the connection stands", async () => {
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    const out: string[] = [];
    let ended = 0;
    await c.attachShell(
      80,
      24,
      (t) => out.push(t),
      null,
      undefined,
      () => ended++,
    );
    out.length = 0;
    fake.emit("ssh-status", {
      sessionId: "ssh-1",
      shellId: "shell-9",
      status: "shellClosed",
      message: "",
    });
    fake.emit("ssh-status", { sessionId: "ssh-1", status: "connected", message: "" });
    fake.emit("ssh-status", { sessionId: "ssh-1", status: "error", message: "" });
    fake.emit("ssh-status", { sessionId: "ssh-7", status: "disconnected", message: "" });
    expect(c.connected).toBe(true);
    expect(c.shellId).toBe("shell-1");
    fake.emit("ssh-status", {
      sessionId: "ssh-1",
      shellId: "shell-1",
      status: "shellClosed",
      message: "",
    });
    expect(ended).toBe(1);
    expect(c.connected).toBe(true);
    expect(c.shellId).toBeUndefined();
    expect(c.sessionId).toBe("ssh-1");
    fake.emit("ssh-shell-output", { sessionId: "ssh-1", shellId: "shell-1", data: "late" });
    expect(out).toEqual([]);
    await expect(c.shellResize(1, 1)).rejects.toBe("No shell");
  });

  it("disconnected keeps the shell id; disconnect closes shell, ends subscriptions, then disconnects", async () => {
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    await c.attachShell(80, 24, () => {});
    fake.emit("ssh-status", {
      sessionId: "ssh-1",
      status: "disconnected",
      message: "SSH session closed",
    });
    expect(c.connected).toBe(false);
    expect(c.shellId).toBe("shell-1");
    fake.calls.length = 0;
    fake.handle("ssh_shell_close", () => {
      throw "Shell gone";
    });
    fake.handle("ssh_disconnect", () => {
      expect(fake.listenerCount("ssh-status") + fake.listenerCount("ssh-shell-output")).toBe(0);
      return null;
    });
    await c.disconnect();
    expect(fake.calls).toEqual([
      { cmd: "ssh_shell_close", args: { shellId: "shell-1" } },
      { cmd: "ssh_disconnect", args: { sessionId: "ssh-1" } },
    ]);
    expect(c.sessionId).toBeUndefined();
    expect(c.shellId).toBeUndefined();
  });

  it("a failed connect leaves the client new", async () => {
    fake.handle("ssh_connect", () => {
      throw "Failed to connect: refused";
    });
    const c = new SshClient();
    await expect(c.connect("h", 22, "u", auth, "server-1")).rejects.toBe(
      "Failed to connect: refused",
    );
    expect(c.connected).toBe(false);
    expect(c.serverId).toBeUndefined();
    expect(fake.listenerCount("ssh-status")).toBe(0);
  });

  it("attachShell: listener first, then a terminal whose tmux client joins a session of our own, ready once tmux lists it; a failed open keeps the listener", async () => {
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-3");
    fake.calls.length = 0;
    expect(await c.attachShell(100, 40, () => {}, 'we"ird $s', undefined, undefined, "@4")).toBe(
      "shell-1",
    );
    expect(fake.calls.map((x) => x.cmd)).toEqual(["ssh_open_shell", "ssh_exec"]);
    const { command, ...size } = fake.calls[0].args;
    const script = scriptOf(String(command));
    // The session is found by exact name, and our client's group is its id ("$s").
    expect(script).toContain(`if [ "$n" = 'we"ird $s' ]; then`);
    const own = /new-session' '-t' "\$s" '-s' '(__plovrin-[0-9a-f]{12})'/.exec(script)?.[1];
    expect(own).toBeDefined();
    const last = script.split("\n").at(-1)!;
    expect(last).toMatch(/^\(.*\) <\/dev\/null >\/dev\/null 2>&1 & exec tmux /);
    expect(last.slice(last.indexOf(" & exec tmux "))).toBe(
      ` & exec tmux -u 'has-session' '-t' "$s" ';' ` +
        `'new-session' '-t' "$s" '-s' '${own}' ';' ` +
        `'set-option' '-t' '=${own}:' 'destroy-unattached' 'on' ';' ` +
        `'set-option' '-t' '=${own}:' 'detach-on-destroy' 'on' ';' ` +
        `'select-window' '-t' '=${own}:@4' <&2`,
    );
    expect(commandOf(String(fake.calls[1].args.command))).toBe(
      `tmux -u 'list-clients' '-t' '=${own}' '-F' '#{client_pid}|||#{client_flags}'`,
    );
    expect(size).toEqual({ sessionId: "ssh-1", cols: 100, rows: 40 });
    const got: string[] = [];
    fake.handle("ssh_open_shell", () => {
      throw "Session not found: ssh-1";
    });
    await expect(c.attachShell(80, 24, (t) => got.push(t))).rejects.toBe(
      "Session not found: ssh-1",
    );
    fake.emit("ssh-shell-output", { sessionId: "ssh-1", shellId: "x", data: "seen" });
    expect(got).toEqual(["seen"]);
    await expect(new SshClient().attachShell(1, 1, () => {})).rejects.toBe("Not connected");
  });

  it("exec gives up after 10 s and discards the late answer", async () => {
    vi.useFakeTimers();
    let answer!: (v: string) => void;
    fake.handle("ssh_exec", () => new Promise<string>((r) => (answer = r)));
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    const cmd = "a".repeat(59) + "bc";
    const p = c.exec(cmd).catch((e) => e);
    await vi.advanceTimersByTimeAsync(9_999);
    answer(answered("late"));
    await vi.advanceTimersByTimeAsync(0);
    expect(await p).toBe("late");
    const q = c.exec(cmd).catch((e) => e);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await q).toBe("exec timed out after 10s: " + "a".repeat(59) + "b");
    answer("too late");
  });

  it("tmuxEnsureSession, tmuxNewWindow, tmuxCapture and listings over scripted answers", async () => {
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-4");
    let sessions = "";
    // What runs once the session is found (see findSession).
    const bodyOf = (cmd: string) =>
      cmd.includes("\nesac\n") ? cmd.slice(cmd.indexOf("\nesac\n") + 6) : cmd;
    const answer = (cmd: string) => {
      if (cmd.includes("list-sessions")) return sessions;
      if (cmd.includes("new-session")) {
        sessions = "plvr-server-4|||1|||0\n";
        return "";
      }
      if (cmd.includes("pane_current_path")) return "/srv/x y \n";
      if (cmd.includes("new-window")) return " @5\n";
      if (cmd.includes("capture-pane"))
        return cmd.includes(':9"') ? "can't find window: 9\n" : "text\n";
      if (cmd.includes("list-windows")) throw "channel failed";
      return "";
    };
    fake.handle("ssh_exec", (args) => answered(answer(bodyOf(commandOf(String(args.command))))));
    expect(await c.tmuxEnsureSession(120, 40)).toBe("plvr-server-4");
    const sent = () => fake.callsOf("ssh_exec").map((a) => bodyOf(commandOf(String(a.command))));
    const listing =
      "LANG=en_US.UTF-8 tmux -u list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}|||#{session_id}|||#{pid}' 2>/dev/null";
    expect(sent()).toEqual([
      listing,
      "TERM=xterm-256color tmux new-session -d -s 'plvr-server-4' -x 120 -y 40",
      'tmux set-option -t "$s:" window-size latest',
      listing,
    ]);
    fake.calls.length = 0;
    expect(await c.tmuxNewWindow("plvr-server-4", 2)).toBe("@5");
    expect(sent()).toEqual([
      `tmux list-panes -t "$s:2" -f '#{pane_active}' -F '#{pane_current_path}'`,
      `tmux new-window -a -P -F '#{window_id}' -t "$s:" -c '/srv/x y '`,
    ]);
    expect(await c.tmuxCapture("s", 1)).toBe("text\n");
    expect(await c.tmuxCapture("s", 9)).toBe("");
    expect(await c.tmuxListWindows()).toEqual([]);
    sessions = "";
    fake.handle("ssh_exec", () => answered(""));
    await expect(c.tmuxEnsureSession(80, 24)).rejects.toBe("tmux session creation failed");
  });
});

describe("SshConnectionPool", () => {
  it("a second getOrConnect during the connection waits for it", async () => {
    let finish!: (id: string) => void;
    fake.handle("ssh_connect", () => new Promise<string>((r) => (finish = r)));
    const pool = new SshConnectionPool();
    const a = pool.getOrConnect("server-1", "h", 22, "u", auth);
    const b = pool.getOrConnect("server-1", "h", 22, "u", auth);
    await new Promise((r) => setTimeout(r, 0));
    finish("ssh-5");
    expect(await a).toBe(await b);
    expect(fake.callsOf("ssh_connect").length).toBe(1);
  });

  it("replacing a disconnected client closes its shell and session first", async () => {
    const pool = new SshConnectionPool();
    const c1 = await pool.getOrConnect("server-1", "h", 22, "u", auth);
    await c1.attachShell(80, 24, () => {});
    fake.emit("ssh-status", { sessionId: "ssh-1", status: "disconnected", message: "" });
    expect(pool.getClient("server-1")).toBeUndefined();
    fake.calls.length = 0;
    fake.handle("ssh_connect", () => "ssh-2");
    const c2 = await pool.getOrConnect("server-1", "h", 22, "u", auth);
    expect(c2).not.toBe(c1);
    expect(fake.calls.map((c) => c.cmd)).toEqual([
      "ssh_shell_close",
      "ssh_disconnect",
      "ssh_connect",
    ]);
    expect(pool.getConnectedIds()).toEqual(new Set(["server-1"]));
  });

  it("a failed connection leaves no client and notifies nobody", async () => {
    const pool = new SshConnectionPool();
    const seen = vi.fn();
    pool.subscribe(seen);
    fake.handle("ssh_connect", () => {
      throw "Authentication failed";
    });
    await expect(pool.getOrConnect("server-2", "h", 22, "u", auth)).rejects.toBe(
      "Authentication failed",
    );
    expect(pool.getClient("server-2")).toBeUndefined();
    expect(seen).not.toHaveBeenCalled();
  });
});

describe("SshClient polling", () => {
  it("opens at most 6 exec channels at once; a refused one lowers that and holds new ones back", async () => {
    vi.useFakeTimers();
    const answers: ((v: string) => void)[] = [];
    const fails: ((e: string) => void)[] = [];
    fake.handle(
      "ssh_exec",
      () =>
        new Promise<string>((resolve, reject) => {
          answers.push(resolve);
          fails.push(reject);
        }),
    );
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    const calls = Array.from({ length: 9 }, (_, i) => c.exec("echo " + i).catch((e) => e));
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf("ssh_exec")).toHaveLength(6);
    // Each carries what is left of its 10 s, for the native half to enforce.
    expect(fake.callsOf("ssh_exec")[0].timeoutMs).toBe(10_000);
    fails[0]("Failed to open exec channel: no more sessions");
    await vi.advanceTimersByTimeAsync(1000);
    // Five are open and the server took them: a new one waits for one to end.
    expect(fake.callsOf("ssh_exec")).toHaveLength(6);
    answers[1](answered("one"));
    await vi.advanceTimersByTimeAsync(0);
    expect(await calls[1]).toBe("one");
    // An answer lets the limit grow back by one.
    expect(fake.callsOf("ssh_exec")).toHaveLength(8);
    expect(fake.callsOf("ssh_exec")[7].timeoutMs).toBe(9_000);
    // A call that waited out its whole limit in the queue never opens a channel.
    await vi.advanceTimersByTimeAsync(9_000);
    expect(await calls[8]).toBe("exec timed out after 10s: echo 8");
    expect(fake.callsOf("ssh_exec")).toHaveLength(8);
    // The native half's own time-out reads as the page's.
    fails[2]("Exec timed out after 10000 ms; the command was hung up and its channel closed");
    expect(await calls[2]).toBe("exec timed out after 10s: echo 2");
  });

  it("runs the control client on a channel without a terminal; its output reaches no attach", async () => {
    const writes: string[] = [];
    fake.handle("ssh_shell_write", (args) => void writes.push(`${args.shellId} ${args.data}`));
    fake.handle("ssh_open_shell", (args) => {
      const shellId = `shell-${nextShell++}`;
      // The server's first output comes before the call's answer.
      const data = args.pty === false ? "%begin 1 1 0\n" : "attached-output";
      fake.emit("ssh-shell-output", { sessionId: args.sessionId, shellId, data });
      return shellId;
    });
    const c = new SshClient();
    await c.connect("h", 22, "u", auth, "server-1");
    const out: string[] = [];
    await c.attachShell(80, 24, (t) => out.push(t));
    // The first report goes through exec while the control client starts.
    await expect(c.tmuxActivity()).resolves.toBe("");
    const control = fake.callsOf("ssh_open_shell").find((a) => a.pty === false)!;
    expect(String(control.command)).toMatch(/^sh -c 'eval "\$\(echo "\$0" \| base64 -d\)"' /);
    await vi.waitFor(() => expect(writes).toContain("shell-2 \n"));
    const execs = fake.callsOf("ssh_exec").length;
    const feed = (data: string) =>
      fake.emit("ssh-shell-output", { sessionId: "ssh-1", shellId: "shell-2", data });
    feed("%end 1 1 0\n%session-changed $0 work\n");
    const report = c.tmuxActivity();
    await vi.waitFor(() => expect(writes).toHaveLength(2));
    feed("%begin 2 2 1\nwork\t0\t5\t@0\n__plovrin-1\t0\t5\t@0\n%end 2 2 1\n");
    feed("%begin 2 3 1\nNOW=5\n%end 2 3 1\n");
    await expect(report).resolves.toBe("work\t0\t5\t@0\nNOW=5");
    // The listing names no session and gives each one's id and server pid.
    const listing = c.tmuxListing();
    await vi.waitFor(() => expect(writes).toHaveLength(3));
    expect(writes[2]).not.toMatch(/ -t /);
    expect(writes[2]).toContain("#{session_id}|||#{pid}");
    feed("%begin 3 4 1\n$1:$0|||1|||0|||$1|||77\n$2:__plovrin-1|||1|||1|||$2|||77\n%end 3 4 1\n");
    feed("%begin 3 5 1\n$1:0|||zsh|||1|||@3\n$2:0|||x|||1|||@4\n%end 3 5 1\n");
    await expect(listing).resolves.toEqual([
      {
        session: { name: "$0", windows: 1, attached: false, id: "$1", pid: "77" },
        windows: [{ index: 0, name: "zsh", active: true, id: "@3" }],
      },
    ]);
    expect(fake.callsOf("ssh_exec")).toHaveLength(execs);
    expect(out.join("")).toBe("attached-output");
    // Its channel's end is not the attached shell's.
    fake.emit("ssh-status", {
      sessionId: "ssh-1",
      shellId: "shell-2",
      status: "shellClosed",
      message: "",
    });
    expect(c.shellId).toBe("shell-1");
    expect(c.connected).toBe(true);
    await c.disconnect();
  });
});
