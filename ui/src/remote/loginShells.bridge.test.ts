// Whatever the user's login shell on the server, every name reaches tmux
// unchanged and nothing in it runs: the client's lines against a real sshd
// whose test user logs in with each shell in turn.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, writeFileSync, chownSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { SshClient, uploadFile } from "./index";
import { addUser, changeUsers, removeUser, startSshd } from "./testing/sshd";
import { canRunHere } from "../testing/available";
import { clientsShowing } from "../tmux/testing/clients";

const SHELLS: [string, `/${string}`][] = [
  ["sh", "/bin/sh"],
  ["bash", "/bin/bash"],
  ["dash", "/bin/dash"],
  ["zsh", "/usr/bin/zsh"],
  ["fish", "/usr/bin/fish"],
  ["tcsh", "/usr/bin/tcsh"],
];

const canRun = canRunHere("login shell tests", "bridge", "sshd", ...SHELLS.map(([, path]) => path));

// Names that each mean something to one shell or another.
const NAMES = [
  `x\\'; touch ~/PWNED #`,
  "a!!b !$",
  // (not at the start: tmux reads "=$…" as a session id)
  "x$(touch ~/PWNED)",
  "`touch ~/PWNED`",
  `q"uote\\" $HOME`,
  "two\nlines",
  "-dash",
  "spa ce;|&<>*?~{a,b}",
];

const sh = (...args: string[]) => execFileSync(args[0], args.slice(1), { encoding: "utf8" });

async function until(what: string, check: () => boolean, ms = 8000) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe.skipIf(!canRun)("the client's lines under every login shell", () => {
  let bridge: BridgePlatform;
  const users: string[] = [];
  // The bridge's own HOME: its known_hosts must not be the machine user's.
  const home = mkdtempSync(join(tmpdir(), "plovrin-shells-"));

  beforeAll(() => {
    bridge = startBridgePlatform({ HOME: home });
    setPlatform(bridge);
  });
  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
    rmSync(home, { recursive: true, force: true });
    for (const name of users) removeUser(name);
  });

  it.each(SHELLS)(
    "%s",
    async (label, path) => {
      const name = `plvrsh-${label}-${process.pid}`;
      addUser(name, path);
      users.push(name);
      const uid = Number(sh("id", "-u", name).trim());
      const gid = Number(sh("id", "-g", name).trim());
      const sshd = await startSshd({ user: { name, uid, gid } });
      try {
        changeUsers("usermod", "-d", sshd.remoteHome, name);
        // zsh would start its first-run wizard in the interactive shell
        writeFileSync(join(sshd.remoteHome, ".zshrc"), "");
        chownSync(join(sshd.remoteHome, ".zshrc"), uid, gid);
        const client = new SshClient();
        await client.connect(
          sshd.host,
          sshd.port,
          name,
          {
            PrivateKey: { key: sshd.privateKey, passphrase: null },
          },
          "server-1",
        );
        expect(await client.exec('printf %s "$PATH"')).toMatch(
          /^\/opt\/homebrew\/bin:\/usr\/local\/bin:\/opt\/local\/bin:/,
        );

        let session = await client.tmuxEnsureSession(80, 24);
        const sessions = () =>
          sshd
            .tmux("list-sessions", "-F", "#{session_id}\t#{session_name}")
            .trimEnd()
            .split("\n")
            .map((line) => line.split("\t"));
        for (const wanted of NAMES) {
          await client.tmuxRenameSession(session, wanted);
          const [[, ours], ...others] = sessions();
          expect(others).toEqual([]);
          // tmux keeps a name in its own form: the same name given to tmux
          // directly, with no shell between, must come out the same
          sshd.tmux("new-session", "-d", "-s", "ref" + wanted);
          const [refId, refName] = sessions().find(([, n]) => n.startsWith("ref"))!;
          expect(ours).toBe(refName.slice(3));
          sshd.tmux("kill-session", "-t", refId);
          session = ours; // as discovery lists it
          const windowId = (await client.tmuxListWindows(session))[0]?.id;
          expect(windowId).toMatch(/^@\d+$/);
          await client.tmuxRenameWindow(session, windowId!, wanted);
          const windowName = sshd.tmux("display-message", "-p", "-t", windowId!, "#{window_name}");
          sshd.tmux("rename-window", "-t", windowId!, wanted);
          expect(sshd.tmux("display-message", "-p", "-t", windowId!, "#{window_name}")).toBe(
            windowName,
          );
        }
        // a base64 word rides on the line unchanged, a leading "+" included
        expect(await client.exec('printf %s "$1"', "+ab/c=")).toBe("+ab/c=");
        // an upload's lines are the longest the client sends (two chunks here)
        const bytes = randomBytes(200_000);
        const uploaded = await uploadFile(client, bytes.toString("base64"), "png", 1);
        expect(readFileSync(uploaded).equals(bytes)).toBe(true);
        // the attach line, typed into the interactive login shell
        let out = "";
        await client.attachShell(80, 24, (t) => (out += t), session);
        await until(
          "a tmux client on " + JSON.stringify(session),
          () => clientsShowing(sshd.tmux, session).trim() !== "",
        );
        expect(existsSync(join(sshd.remoteHome, "PWNED"))).toBe(false);
        await client.disconnect();
      } finally {
        await sshd.stop();
      }
    },
    30_000,
  );
});
