// @vitest-environment jsdom
// Our tmux client under the user's own tmux configuration and beside the
// user's other clients, against the real client and pool, the real native
// half, a real sshd and real tmux (remote and local), read back with tmux's
// own commands. The configuration keeps the outer terminal's scrollback
// (tmux never switches to the alternate screen) and moves a client to another
// session when its session ends.
import { spawn, type ChildProcess } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import type { SshdFixture } from "../../remote/testing/sshd";
import { canRunHere } from "../../testing/available";
import type { WorkspaceController } from "./controller";
import {
  remoteSessions,
  startBridgeWorkspace,
  wait,
  type BridgeWorkspace,
} from "./testing/bridgeWorkspace";

const canRun = canRunHere("own client tests", "bridge", "sshd", "/usr/bin/script");

const SHELL = "env PS1='$ ' bash --norc --noprofile";
const CONFIG = [
  "set -ga terminal-overrides ',xterm*:smcup@:rmcup@'",
  "set -g detach-on-destroy off",
  "",
].join("\n");

describe.skipIf(!canRun)("our tmux client under the user's tmux.conf and other clients", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let ws: WorkspaceController;
  const others: ChildProcess[] = [];

  const tmux = (...args: string[]) => sshd.tmux(...args);
  const pane = (target: string) => tmux("capture-pane", "-p", "-J", "-t", target);
  const sessions = () => tmux("list-sessions", "-F", "#{session_name}").trim().split("\n");
  const client = () => setup.pool.getClient("server-1")!;

  const { session, show, tabOf } = remoteSessions(() => setup, "u", SHELL);

  /** A second real client of the session, in a pseudo-terminal of its own; its keys go to `stdin`. */
  async function otherClient(
    name: string,
  ): Promise<{ keys(text: string): void; window(): string }> {
    const child = spawn(
      "/usr/bin/script",
      ["-qfc", `stty rows 24 cols 80; exec tmux attach -t =${name}`, "/dev/null"],
      {
        env: { ...process.env, TERM: "xterm-256color", TMUX: "", TMUX_TMPDIR: sshd.tmuxTmpdir },
        stdio: ["pipe", "ignore", "ignore"],
      },
    );
    others.push(child);
    const theirs = () =>
      tmux("list-clients", "-t", `=${name}`, "-F", "#{client_pid} #{window_id}")
        .trim()
        .split("\n")
        .filter((l) => l !== "");
    await vi.waitFor(() => expect(theirs()).toHaveLength(1), wait);
    return {
      keys: (text) => child.stdin!.write(text),
      window: () => theirs()[0].split(" ")[1],
    };
  }

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      prepare: (remote, tmuxLocal) => {
        // The server user's own ~/.tmux.conf (the server starts with it), and
        // the same lines for the local tmux server.
        writeFileSync(join(remote.remoteHome, ".tmux.conf"), CONFIG);
        const remoteConf = join(remote.remoteHome, ".tmux.conf");
        remote.tmux(
          "-f",
          remoteConf,
          "new-session",
          "-d",
          "-s",
          "keep",
          "-x",
          "80",
          "-y",
          "24",
          SHELL,
        );
        const localConf = join(remote.dir, "local-tmux.conf");
        writeFileSync(localConf, CONFIG);
        tmuxLocal("-f", localConf, "new-session", "-d", "-s", "loc", "-x", "80", "-y", "24", SHELL);
      },
    });
    ({ sshd, ws } = setup);
    await vi.waitFor(() => expect(setup.pool.getClient("server-1")).toBeDefined(), wait);
  }, 30_000);

  afterAll(async () => {
    for (const child of others) child.kill("SIGKILL");
    await setup?.stop();
  }, 30_000);

  it("with the outer scrollback kept (no alternate screen), remote and local tabs take keys", async () => {
    expect(tmux("show-options", "-g", "terminal-overrides")).toContain("smcup@");
    const { name, ids } = await session();
    await show(tabOf(name, ids[0]));
    ws.attacher.handleData("echo REMOTE-$((1+2))\r");
    await vi.waitFor(() => expect(pane(ids[0])).toContain("REMOTE-3"), wait);

    expect(setup.tmuxLocal("show-options", "-g", "terminal-overrides")).toContain("smcup@");
    ws.openTab("local-tmux:loc");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).not.toBeNull(), wait);
    ws.attacher.handleData("echo LOCAL-$((3+4))\r");
    await vi.waitFor(
      () => expect(setup.tmuxLocal("capture-pane", "-p", "-t", "=loc:")).toContain("LOCAL-7"),
      wait,
    );
    // tmux really drew without the alternate screen, and no banner came
    expect(setup.terminal.screen).not.toContain("\x1b[?1049h");
    expect(ws.snapshot.workspaceError).toBeNull();
  }, 30_000);

  it("another client of the session and ours never move each other's window", async () => {
    const { name, ids } = await session(3);
    const optionsBefore = tmux("show-options", "-t", `=${name}:`);
    const other = await otherClient(name);
    expect(other.window()).toBe(ids[0]);
    await show(tabOf(name, ids[1]));
    // our switch left the other client where it was
    expect(other.window()).toBe(ids[0]);
    // the other client picks the third window with tmux's own keys (C-b n, twice)
    other.keys("\x02n");
    await vi.waitFor(() => expect(other.window()).toBe(ids[1]), wait);
    other.keys("\x02n");
    await vi.waitFor(() => expect(other.window()).toBe(ids[2]), wait);
    ws.attacher.handleData("echo OURS-$((2+3))\r");
    await vi.waitFor(() => expect(pane(ids[1])).toContain("OURS-5"), wait);
    expect(pane(ids[2])).not.toContain("OURS-5");
    // our next switch, within the session, leaves it alone too
    await show(tabOf(name, ids[0]));
    ws.attacher.handleData("echo FIRST-$((3+3))\r");
    await vi.waitFor(() => expect(pane(ids[0])).toContain("FIRST-6"), wait);
    expect(other.window()).toBe(ids[2]);
    // the user's session kept its options; ours is hidden from the tabs
    expect(tmux("show-options", "-t", `=${name}:`)).toBe(optionsBefore);
    expect(ws.snapshot.tabs.some((t) => t.type === "ssh" && t.sessionName.startsWith("__"))).toBe(
      false,
    );
    expect(sessions().filter((s) => s.startsWith("__plovrin-"))).toHaveLength(1);
  }, 30_000);

  it("when the shown session ends, tmux does not move our client into another session", async () => {
    const { name, ids } = await session();
    const beta = await session();
    await show(tabOf(name, ids[0]));
    ws.discovery.stop();
    onTestFinished(() => ws.discovery.start());
    await ws.discovery.discoverRemote();
    const shell = client().shellId;
    tmux("kill-window", "-t", ids[0]);
    // our client counts as ended: tmux ended it, and it is in no session
    await vi.waitFor(() => expect(client().shellId).not.toBe(shell), wait);
    ws.attacher.handleData("echo NOT-BETA-$((4+4))\r");
    await new Promise((r) => setTimeout(r, 1500));
    expect(pane(beta.ids[0])).not.toContain("NOT-BETA-8");
    expect(tmux("list-clients", "-t", `=${beta.name}`, "-F", "#{client_pid}").trim()).toBe("");
    expect(sessions().filter((s) => s.startsWith("__plovrin-"))).toEqual([]);
  }, 30_000);

  it("a local tab whose session ends is not moved into another local session", async () => {
    const local = setup.tmuxLocal;
    local("new-session", "-d", "-s", "gone", "-x", "80", "-y", "24", SHELL);
    const clients = () => local("list-clients", "-F", "#{client_pid} #{session_group}");
    const before = clients();
    await ws.discovery.discoverLocal();
    ws.openTab("local-tmux:gone");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).not.toBeNull(), wait);
    ws.attacher.handleData("echo GONE-$((1+1))\r");
    await vi.waitFor(
      () => expect(local("capture-pane", "-p", "-t", "=gone:")).toContain("GONE-2"),
      wait,
    );
    local("kill-window", "-t", "=gone:");
    // our client left with its session: the clients are as they were before
    await vi.waitFor(() => expect(clients()).toBe(before), wait);
    ws.attacher.handleData("echo NOT-LOC-$((2+2))\r");
    await new Promise((r) => setTimeout(r, 1000));
    expect(local("capture-pane", "-p", "-t", "=loc:")).not.toContain("NOT-LOC-4");
  }, 30_000);

  it("a session killed by the user does not live on in ours: our client leaves at the next pass", async () => {
    const { name, ids } = await session(2);
    const beta = await session();
    await show(tabOf(name, ids[0]));
    tmux("kill-session", "-t", `=${name}`);
    ws.attacher.handleData("echo NOT-BETA-$((5+4))\r");
    await ws.discovery.discoverRemote();
    // (another tab is shown next: our client may be in a new session of ours)
    const groups = () => tmux("list-sessions", "-F", "#{session_group}").trim().split("\n");
    await vi.waitFor(() => {
      expect(groups()).not.toContain(name);
      expect(tmux("list-windows", "-a", "-F", "#{window_id}")).not.toContain(ids[1]);
    }, wait);
    expect(pane(beta.ids[0])).not.toContain("NOT-BETA-9");
  }, 30_000);
});
