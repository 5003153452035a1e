// @vitest-environment jsdom
// Where keys and pasted paths go when tmux, the connection or the user moves
// under a tab, against the real client and pool, the real native half, a real
// sshd whose login shell is bash, and real tmux read back with its own
// commands.
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, onTestFinished, vi } from "vitest";
import { commandOf } from "../../remote/testing/lines";
import type { SshdFixture } from "../../remote/testing/sshd";
import { pasteImageFile, type ImageSink } from "../components/images";
import type { WorkspaceController } from "./controller";
import { server } from "./testing/fakes";
import {
  startBridgeWorkspace,
  terminalShells,
  wait,
  type BridgeWorkspace,
  remoteSessions,
} from "./testing/bridgeWorkspace";
import { canRunHere } from "../../testing/available";
import { clientsShowing } from "../../tmux/testing/clients";

const canRun = canRunHere("attachment tests", "bridge", "sshd");

const SHELL = "env PS1='$ ' IGNOREEOF=10 bash --norc --noprofile";
type Hook = (cmd: string, args: Record<string, unknown>) => Promise<void> | void;

describe.skipIf(!canRun)("attachments over the real bridge, sshd and tmux", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let ws: WorkspaceController;
  let before: Hook = () => {};

  const tmux = (...args: string[]) => sshd.tmux(...args);
  const pane = (target: string) => tmux("capture-pane", "-p", "-J", "-t", target);
  const clientsOf = (session: string) => clientsShowing(tmux, session).trim();
  const client = () => setup.pool.getClient("server-1")!;

  const { session, show, tabOf, windowIds } = remoteSessions(() => setup, "s", SHELL);

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      before: (c, a) => before(c, a),
      prepare: (_, tmuxLocal) =>
        tmuxLocal("new-session", "-d", "-s", "loc", "-x", "80", "-y", "24", "cat"),
    });
    ({ sshd, ws } = setup);
    await vi.waitFor(() => expect(setup.pool.getClient("server-1")).toBeDefined(), wait);
  }, 30_000);

  afterAll(() => setup?.stop(), 30_000);

  // A tab is never attached to a shell whose tmux client has gone: the next
  // keys, or the next visit, attach it anew, and no login shell takes them.
  /** The session made anew; when it was the server's last, the old server may still be on its way out. */
  const remake = (name: string) =>
    vi.waitFor(() => {
      if (!tmux("list-sessions", "-F", "#{session_name}").split("\n").includes(name)) {
        tmux("new-session", "-d", "-s", name, "-x", "80", "-y", "24", SHELL);
      }
      expect(tmux("list-sessions", "-F", "#{session_name}")).toContain(name);
    }, wait);

  it.each([
    [
      "the session is killed and made again under its name",
      (name: string) => {
        tmux("kill-session", "-t", `=${name}`);
        return remake(name);
      },
    ],
    [
      "the tmux server restarts",
      (name: string) => {
        tmux("kill-server");
        return remake(name);
      },
    ],
  ])(
    "%s: the old tab's keys reach no other session, and its tab once listed takes them",
    async (_, end) => {
      const { name, ids } = await session();
      await show(tabOf(name, ids[0]));
      // No discovery pass drops the tab meanwhile: it stays as the user left it.
      ws.discovery.stop();
      onTestFinished(() => ws.discovery.start());
      await ws.discovery.discoverRemote();
      ws.attacher.handleData("echo BEFORE-$((1+1))\r");
      await vi.waitFor(() => expect(pane(`=${name}:`)).toContain("BEFORE-2"), wait);
      end(name);
      await vi.waitFor(() => expect(client().shellId).toBeUndefined(), wait);
      // The tab names the session as it was listed: the new one is not it.
      ws.attacher.handleData("echo STALE-$((1+2))\r");
      await vi.waitFor(
        () => expect(ws.snapshot.workspaceError).toMatch(/^Attach failed: tmux ended: /),
        wait,
      );
      expect(pane(`=${name}:`)).not.toContain("STALE-3");
      expect(clientsOf(name)).toBe("");
      // Listed again, the session's window is a tab that takes keys.
      await ws.discovery.discoverRemote();
      await show(tabOf(name, windowIds(name)[0]));
      ws.attacher.handleData("echo AFTER-$((2+3))\r");
      await vi.waitFor(() => {
        expect(pane(`=${name}:`)).toContain("AFTER-5");
        expect(clientsOf(name)).not.toBe("");
      }, wait);
    },
    30_000,
  );

  it("tmux's own detach key, then another window of the session: that window is attached anew", async () => {
    const { name, ids } = await session(2);
    await show(tabOf(name, ids[0]));
    ws.attacher.handleData("\x02d"); // C-b d
    await vi.waitFor(() => expect(clientsOf(name)).toBe(""), wait);
    await show(tabOf(name, ids[1]));
    ws.attacher.handleData("echo OTHER-$((3+4))\r");
    await vi.waitFor(() => {
      expect(pane(ids[1])).toContain("OTHER-7");
      expect(clientsOf(name)).not.toBe("");
    }, wait);
    expect(pane(ids[0])).not.toContain("OTHER-7");
  }, 30_000);

  it("^C ^Z ^\\ ^D typed while the tab attaches reach tmux, never the login shell", async () => {
    // a login that takes its time, as one that prints a banner or runs a
    // version manager does
    const profile = join(sshd.remoteHome, ".profile");
    writeFileSync(profile, "sleep 1\n");
    try {
      const { name, ids } = await session();
      ws.openTab(tabOf(name, ids[0]));
      for (const key of ["\x03", "\x1a", "\x1c", "\x04"]) ws.attacher.handleData(key);
      ws.attacher.handleData("echo ALIVE-$((4+5))\r");
      await vi.waitFor(() => {
        expect(pane(`=${name}:`)).toContain("ALIVE-9");
        expect(clientsOf(name)).not.toBe("");
      }, wait);
    } finally {
      rmSync(profile, { force: true });
    }
  }, 30_000);

  it("keys pressed before a switch go to the tab shown then, after it too; keys of a gone tab are dropped", async () => {
    const { name, ids } = await session(2);
    const [one, two] = ids.map((id) => tabOf(name, id));
    ws.attacher.sawInput(1000);
    await show(one);
    // the click on the second window at 2000 was handled before keys of 1990
    ws.attacher.sawInput(2000);
    ws.openTab(two);
    ws.attacher.handleData("echo EARLY-$((5+6))\r", 1990);
    ws.attacher.handleData("echo LATE-$((6+7))\r", 2010);
    await vi.waitFor(() => {
      expect(pane(ids[0])).toContain("EARLY-11");
      expect(pane(ids[1])).toContain("LATE-13");
    }, wait);
    expect(pane(ids[1])).not.toContain("EARLY-11");
    expect(pane(ids[0])).not.toContain("LATE-13");

    // to a local tab: keys of the remote tab's time still reach it
    ws.attacher.sawInput(3000);
    ws.openTab("local-tmux:loc");
    ws.attacher.handleData("echo REMOTE-$((7+8))\r", 2990);
    await vi.waitFor(() => expect(pane(ids[1])).toContain("REMOTE-15"), wait);
    expect(setup.tmuxLocal("capture-pane", "-p", "-t", "=loc:")).not.toContain("REMOTE-15");

    // the tab is gone (its window killed, discovery passed): its keys go nowhere
    tmux("kill-window", "-t", ids[0]);
    await ws.discovery.discoverRemote();
    const sendKeys = () =>
      setup.rec
        .callsOf("ssh_exec")
        .filter((c) => commandOf(String(c.command)).includes("send-keys"));
    const sends = sendKeys().length;
    // Writes to the attached shell, or a shell opened for them (the polls'
    // control client writes on a channel of its own meanwhile).
    const shell = client().shellId;
    const writesToShell = () =>
      setup.rec.callsOf("ssh_shell_write").filter((c) => c.shellId === shell).length;
    const writes = writesToShell();
    const shells = terminalShells(setup.rec).length;
    ws.attacher.handleData("echo NOWHERE\r", 1995);
    await new Promise((r) => setTimeout(r, 300));
    expect(sendKeys()).toHaveLength(sends);
    expect(writesToShell()).toBe(writes);
    expect(terminalShells(setup.rec)).toHaveLength(shells);
  }, 30_000);

  it("a long paste pressed before a switch reaches its window whole, in pieces tmux takes", async () => {
    const { name, ids } = await session(2);
    const [one, two] = ids.map((id) => tabOf(name, id));
    const file = join(sshd.remoteHome, `typed-${name}.txt`);
    // The banner may still hold what an earlier case's stale tab was told.
    ws.setWorkspaceError(null);
    tmux("respawn-pane", "-k", "-t", ids[0], `stty raw -echo; exec cat > '${file}'`);
    ws.attacher.sawInput(5000);
    await show(one);
    ws.attacher.sawInput(6000);
    ws.openTab(two);
    // 60 KB, typed at 5990, before the click at 6000: it goes around the shell, through tmux.
    const text = Array.from({ length: 60 * 1024 }, (_, i) => "0123456789é"[i % 11]).join("");
    ws.attacher.handleData(text, 5990);
    const bytes = Buffer.byteLength(text);
    await vi.waitFor(() => {
      expect(existsSync(file) && readFileSync(file).length).toBe(bytes);
    }, wait);
    expect(readFileSync(file, "utf8")).toBe(text);
    expect(ws.snapshot.workspaceError ?? "").not.toMatch(/Typing failed/);
  }, 30_000);

  it("a reconnect during an attach attaches the shown tab on the new connection", async () => {
    const { name, ids } = await session();
    const id = tabOf(name, ids[0]);
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let first = true;
    before = (cmd) => {
      if (cmd !== "ssh_open_shell" || !first) return;
      first = false;
      return held;
    };
    // The connected set is read only by the reconnect here, as when it
    // comes within the 2-s refresh. A pass already under way when the timers
    // stop would meet the dropped connection and take the tab away: a newer
    // pass, awaited, makes it change nothing.
    ws.discovery.stop();
    onTestFinished(() => ws.discovery.start());
    await ws.discovery.discoverRemote();
    const old = client();
    ws.openTab(id);
    await vi.waitFor(() => expect(first).toBe(false), wait);
    sshd.dropConnections();
    await vi.waitFor(() => expect(old.connected).toBe(false), wait);
    const record = server("server-1", {
      host: sshd.host,
      port: sshd.port,
      username: sshd.username,
    });
    await ws.reconnectServer(record);
    release();
    before = () => {};
    // What the page did, should the new connection not take the tab.
    const story = () =>
      JSON.stringify({
        error: ws.snapshot.workspaceError,
        shown: ws.attacher.shownTabId,
        active: ws.snapshot.activeTabId,
        calls: setup.rec.commands().slice(-20),
      });
    await vi.waitFor(() => {
      expect(ws.attacher.activeSshClient, story()).toBe(client());
      expect(client()).not.toBe(old);
    }, wait);
    ws.attacher.handleData("echo AGAIN-$((8+9))\r");
    await vi.waitFor(() => expect(pane(`=${name}:`)).toContain("AGAIN-17"), wait);
  }, 30_000);

  it("an image path is typed only into the tab it was pasted on, remote or local", async () => {
    const { name, ids } = await session(2);
    const [one, two] = ids.map((id) => tabOf(name, id));
    const errors: string[] = [];
    const sink: ImageSink = {
      writeToActiveSession: (t) => ws.attacher.writeToActiveSession(t),
      setError: (t) => errors.push(t),
      activeRemote: () => ws.attacher.shownRemote,
      shownTab: () => ws.attacher.shownTabId,
      isBracketedPaste: () => true,
    };
    const image = () => new Blob([new Uint8Array([1, 2, 3])], { type: "image/png" });

    // remote: the user goes to another window of the same server while the
    // bytes are on their way
    await show(one);
    let moved = false;
    before = (cmd, args) => {
      if (moved || cmd !== "ssh_exec" || !commandOf(String(args.command)).includes("plvr-images"))
        return;
      moved = true;
      ws.openTab(two);
    };
    await pasteImageFile(image(), sink, (e) => e);
    before = () => {};
    expect(moved).toBe(true);
    expect(errors).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 300));
    expect(pane(ids[1])).not.toContain("plvr-");
    expect(pane(ids[0])).not.toContain("plvr-");

    // local: two plain shells
    ws.openLocalShell();
    const a = ws.snapshot.activeTabId!;
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).not.toBeNull(), wait);
    ws.openLocalShell();
    const b = ws.snapshot.activeTabId!;
    ws.openTab(a);
    await vi.waitFor(() => expect(ws.attacher.attachedTabId).toBe(a), wait);
    before = (cmd) => {
      if (cmd === "save_temp_image") ws.openTab(b);
    };
    await pasteImageFile(image(), sink, (e) => e);
    before = () => {};
    expect(errors).toHaveLength(2);
    const typed = setup.rec.callsOf("local_send").map((c) => String(c.data));
    expect(typed.some((t) => t.includes("plvr-"))).toBe(false);
  }, 30_000);

  it("attach lines stay out of the login shell's history", async () => {
    const history = join(sshd.remoteHome, ".bash_history");
    rmSync(history, { force: true });
    const { name, ids } = await session();
    await show(tabOf(name, ids[0]));
    ws.attacher.handleData("echo HIST-$((9+1))\r");
    await vi.waitFor(() => expect(pane(`=${name}:`)).toContain("HIST-10"), wait);
    // the shell ends with the connection, writing its history if it has one
    await setup.pool.disconnectClient("server-1");
    await new Promise((r) => setTimeout(r, 1000));
    const written = existsSync(history) ? readFileSync(history, "utf8") : "";
    expect(written).not.toMatch(/base64|tmux/);
  }, 30_000);
});

describe.skipIf(!canRun)("a server session without a UTF-8 locale", () => {
  let setup: BridgeWorkspace;

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      env: { LANG: "C", LC_ALL: "C" },
      prepare(sshd) {
        sshd.tmux(
          "new-session",
          "-d",
          "-s",
          "text",
          "-x",
          "80",
          "-y",
          "24",
          "printf '\\342\\217\\272 \\346\\227\\245\\346\\234\\254\\350\\252\\236 \\342\\224\\200\\342\\224\\200\\n'; exec sleep 600",
        );
      },
    });
  }, 30_000);

  afterAll(() => setup?.stop(), 30_000);

  it("still gets UTF-8 from its tmux client: ⏺, 日本語 and box drawing as they are", async () => {
    const { ws, terminal, sshd } = setup;
    const id = `server-1:text:${sshd.tmux("display-message", "-p", "-t", "=text:", "#{window_id}").trim()}`;
    await vi.waitFor(() => expect(ws.findTab(id)).toBeDefined(), wait);
    ws.openTab(id);
    await vi.waitFor(() => expect(ws.attacher.activeSshClient).not.toBeNull(), wait);
    // what the tmux client drew, after the capture drawn before it
    const drawn = () => terminal.screen.slice(terminal.screen.indexOf("\x1b[?1049h"));
    await vi.waitFor(() => expect(drawn()).toContain("⏺ 日本語 ──"), wait);
  }, 30_000);
});
