// Which session and window each remote command reaches, against the real
// native half (plovrin-bridge), a real sshd and the server's real tmux, read
// back with tmux's own list-sessions, list-windows and capture-pane.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { canRunHere } from "../testing/available";
import { SshClient, type AuthMethod, type RemoteSession, type SessionRef } from "./index";
import { startSshd, type SshdFixture } from "./testing/sshd";

const canRun = canRunHere("remote target tests", "bridge", "sshd");

const waitFor = async (what: string, cond: () => boolean, ms = 10_000) => {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
};

// Names tmux could read as an id, a window, a pane, or split as a target.
const NAMES = ["$0", "$1", "@1", "%1", "a b", `q'"x`, "c:d.e", "alpha"];

describe.skipIf(!canRun)("remote targets", { timeout: 60_000 }, () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;
  let client: SshClient;

  const sessions = () => {
    try {
      return sshd.tmux("list-sessions", "-F", "#{session_id} #{session_name}").trim().split("\n");
    } catch {
      return []; // no server
    }
  };
  const windows = () =>
    sshd
      .tmux("list-windows", "-a", "-F", "#{session_name} #{window_id} #{window_name}")
      .trim()
      .split("\n");
  const windowIds = () =>
    sshd
      .tmux("list-windows", "-a", "-F", "#{session_name} #{window_id} #{pane_dead}")
      .trim()
      .split("\n")
      .sort();
  const screenOf = (id: string) => sshd.tmux("capture-pane", "-p", "-t", `${id}:`);

  beforeAll(async () => {
    sshd = await startSshd();
    bridge = startBridgePlatform({ HOME: sshd.clientHome });
    setPlatform(bridge);
    const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
    client = new SshClient();
    await client.connect(sshd.host, sshd.port, sshd.username, auth, "server-1");
  }, 30_000);

  afterEach(() => {
    try {
      sshd.tmux("kill-server");
    } catch {
      // no server
    }
  });

  afterAll(async () => {
    await client?.disconnect();
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
  }, 30_000);

  /** Sessions named `names`, each running cat in one window, as the client lists them. */
  async function make(names: string[]): Promise<RemoteSession[]> {
    // A server just killed may still be on its way out: make what it took along again.
    const stored = (name: string) => name.replace(/[:.]/g, "_");
    await waitFor("the sessions", () => {
      const now = sessions().map((l) => l.slice(l.indexOf(" ") + 1));
      const missing = names.find((n) => !now.includes(stored(n)));
      if (missing === undefined) return true;
      try {
        sshd.tmux("new-session", "-d", "-s", missing, "-x", "80", "-y", "24", "cat");
      } catch {
        // the old server went with it; again
      }
      return false;
    });
    return client.tmuxListSessions();
  }

  it("types into, renames and kills only the session and window it names", async () => {
    const listed = await make(["decoy", ...NAMES]);
    // tmux stores "c:d.e" as "c_d_e"; every other name comes back as given.
    expect(listed.map((s) => s.name)).toEqual(
      sessions().map((line) => line.slice(line.indexOf(" ") + 1)),
    );
    for (const session of listed) {
      expect(session.id).toMatch(/^\$\d+$/);
      const [window] = await client.tmuxListWindows(session);
      expect(window.id).toMatch(/^@\d+$/);
      const mark = `typed-into-${session.id}`;
      await client.tmuxSendKeys(session, window.id!, mark + "\r");
      await waitFor(mark, () => screenOf(session.id!).includes(mark));
      await client.tmuxRenameWindow(session, window.id!, `w-${session.id}`);
    }
    // Each mark and name reached its own session only.
    for (const session of listed) {
      const screen = screenOf(session.id!);
      for (const other of listed) {
        expect(screen.includes(`typed-into-${other.id}\n`)).toBe(other === session);
      }
      expect(windows()).toContain(
        `${session.name} ${(await client.tmuxListWindows(session))[0].id} w-${session.id}`,
      );
    }
    // By name alone too: the session named "$1" goes, not the session $1.
    const byName = listed.find((s) => s.name === "$1")!;
    const idOne = listed.find((s) => s.id === "$1")!;
    expect(idOne.name).not.toBe("$1");
    await client.tmuxKillSession("$1");
    expect(sessions()).not.toContain(`${byName.id} $1`);
    expect(sessions()).toContain(`$1 ${idOne.name}`);
    // By ref: the session named "$0" goes, alone.
    const dollarZero = listed.find((s) => s.name === "$0")!;
    await client.tmuxKillSession(dollarZero);
    expect(sessions().map((l) => l.slice(l.indexOf(" ") + 1))).toEqual(
      listed.filter((s) => s !== byName && s !== dollarZero).map((s) => s.name),
    );
  });

  it("refuses a window of another session, and every target after a restart", async () => {
    const [alpha, beta] = await make(["alpha", "beta"]);
    const betaWindow = (await client.tmuxListWindows(beta))[0].id!;
    // beta's window named through alpha: tmux refuses it.
    await expect(client.tmuxKillWindow(alpha, betaWindow)).rejects.toMatch(/can't find window/);
    expect(windowIds()).toEqual([`alpha @0 0`, `beta ${betaWindow} 0`]);

    // A new server whose ids repeat: $1:@1 is delta's window now.
    sshd.tmux("kill-server");
    const delta = (await make(["gamma", "delta"])).find((s) => s.name === "delta")!;
    expect([delta.id, (await client.tmuxListWindows(delta))[0].id]).toEqual([beta.id, betaWindow]);
    const stale: SessionRef = beta;
    await expect(client.tmuxKillWindow(stale, betaWindow)).rejects.toMatch(/tmux has restarted/);
    await expect(client.tmuxRenameWindow(stale, betaWindow, "x")).rejects.toMatch(
      /tmux has restarted/,
    );
    await expect(client.tmuxKillSession(stale)).rejects.toMatch(/tmux has restarted/);
    await expect(client.tmuxRenameSession(stale, "y")).rejects.toMatch(/tmux has restarted/);
    expect(windowIds()).toEqual([`delta @1 0`, `gamma @0 0`]);
    expect(sshd.tmux("list-panes", "-t", "=delta:", "-F", "#{pane_current_command}").trim()).toBe(
      "cat",
    );
  });

  it("follows a session renamed outside by its id, and makes no name read as an id", async () => {
    const [work] = await make(["work"]);
    sshd.tmux("rename-session", "-t", "=work", "play");
    const [window] = await client.tmuxListWindows(work);
    expect(window.id).toBe("@0");
    await expect(client.tmuxRenameSession(work, "$0")).rejects.toMatch(/cannot begin with "\$"/);
    expect(await client.tmuxRenameSession(work, "v1.2")).toBe("v1_2");
    expect(sessions()).toEqual(["$0 v1_2"]);
  });

  it("types a long held input whole, in pieces tmux takes", async () => {
    const [session] = await make(["long"]);
    const file = `${sshd.remoteHome}/typed.txt`;
    sshd.tmux("respawn-pane", "-k", "-t", "=long:", `stty raw -echo; exec cat > '${file}'`);
    const text = Array.from({ length: 60 * 1024 }, (_, i) => "abcdefghé"[i % 10]).join("");
    const [window] = await client.tmuxListWindows(session);
    await client.tmuxSendKeys(session, window.id!, text);
    const { readFileSync, existsSync } = await import("node:fs");
    const bytes = new TextEncoder().encode(text).length;
    await waitFor("the whole text", () => existsSync(file) && readFileSync(file).length >= bytes);
    expect(readFileSync(file, "utf8")).toBe(text);
  });

  it("groups our client with the session it names, never one a name or a stale id is read as", async () => {
    const listed = await make(["decoy", "$0"]);
    const named = listed.find((s) => s.name === "$0")!;
    const idZero = listed.find((s) => s.id === "$0")!;
    expect(idZero.name).toBe("decoy");
    // Our sessions and the group each joined.
    const ours = () =>
      sessions()
        .map((l) => l.slice(l.indexOf(" ") + 1))
        .filter((n) => n.startsWith("__plovrin-"))
        .map((n) => sshd.tmux("display-message", "-p", "-t", `=${n}:`, "#{session_group}").trim());
    for (const ref of ["$0", named]) {
      await client.attachShell(80, 24, () => {}, ref);
      await waitFor("our one session", () => ours().length === 1);
      expect(ours()).toEqual(["$0"]);
      const mark = `typed-by-${typeof ref === "string" ? "name" : "ref"}`;
      await client.shellWrite(mark + "\r");
      await waitFor(mark, () => screenOf(named.id!).includes(mark));
      expect(screenOf(idZero.id!)).not.toContain(mark);
      await client.closeShell();
      await waitFor("our session gone", () => ours().length === 0);
    }
    // A new server whose ids repeat: the stale ref's id is another session's now.
    sshd.tmux("kill-server");
    const again = await make(["other", "$0x"]);
    expect(again.map((s) => s.id)).toContain(named.id);
    await expect(client.attachShell(80, 24, () => {}, named)).rejects.toMatch(
      /^tmux ended: tmux has restarted since session \$0 was listed/,
    );
    expect(ours()).toEqual([]);
  });

  it("refuses an exec line the server cannot take and keeps the connection and its shell", async () => {
    const [session] = await make(["kept"]);
    const seen: string[] = [];
    const shell = await client.attachShell(80, 24, (t) => seen.push(t), session);
    await expect(client.exec("echo " + "x".repeat(300 * 1024))).rejects.toMatch(
      /^Command too long for the server: \d+ KiB \(at most 127 KiB\)$/,
    );
    expect(await client.exec("echo still-here")).toBe("still-here\n");
    expect(client.connected).toBe(true);
    expect(client.shellId).toBe(shell);
    await client.shellWrite("after-the-long-line\r");
    await waitFor("typing after it", () => screenOf(session.id!).includes("after-the-long-line"));
  });
});
