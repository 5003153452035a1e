// Tab switch: from the switch to the moment the terminal shows the other
// window's screen, between windows of one remote tmux session over loopback
// SSH. Orvella: the workspace's real attach step, SSH client and pool, the
// native half (plovrin-bridge) and the terminal model. The peer: a native
// terminal's own path, the OpenSSH client in a pseudo-terminal attached to tmux
// on the same sshd, switched with tmux's select-window key (prefix, index).
// Both screens are read by the same terminal model, so "shown" means the same.
import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setPlatform } from "../../ui/src/platform";
import { startBridgePlatform } from "../../ui/src/platform/testing/bridgePlatform";
import { SshConnectionPool, uploadFile, type AuthMethod } from "../../ui/src/remote";
import { startSshd } from "../../ui/src/remote/testing/sshd";
import { memoryStorage } from "../../ui/src/store";
import { TerminalEmulator, type TerminalHandle } from "../../ui/src/terminal";
import { WorkspaceController } from "../../ui/src/workspace/state/controller";
// @ts-expect-error: the end-to-end harness is plain JavaScript
import { startApp } from "../../tests/e2e/harness.mjs";
import { keyServer, withKeyServer, withoutHooks } from "../../tests/e2e/helpers/page.mjs";
import { privateTmux } from "../../tests/support/tmux.mjs";

const COLS = 120;
const ROWS = 40;
const WINDOWS = 4;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 40);
const TARGET_MS = 150;
const UPLOAD_BYTES = 4 * 1024 * 1024;
const UPLOAD_ROUNDS = Number(process.env.BENCH_UPLOAD_ROUNDS ?? 5);
const UPLOAD_TARGET = 3;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p90 = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)];

/** A terminal model that tells when its screen shows a text. */
class Screen implements TerminalHandle {
  emu = new TerminalEmulator(COLS, ROWS, 1000);
  private waiters: { text: string; done: () => void }[] = [];
  private shows(text: string) {
    return this.emu.getScreenLines().some((l) => l.text().includes(text));
  }
  waitFor(text: string, ms = 5000): Promise<void> {
    if (this.shows(text)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("not shown: " + text)), ms);
      this.waiters.push({ text, done: () => (clearTimeout(timer), resolve()) });
    });
  }
  write(text: string) {
    this.emu.write(text);
    this.waiters = this.waiters.filter((w) => (this.shows(w.text) ? (w.done(), false) : true));
  }
  reset() {
    this.emu.reset();
  }
  fit() {
    return { cols: COLS, rows: ROWS };
  }
  focus() {}
  getSelection() {
    return "";
  }
  clearSelection() {}
}

const mark = (session: string, k: number) => `${session}-WINDOW-${k}-SHOWN`;

function makeSession(tmux: (...a: string[]) => string, name: string) {
  for (let k = 0; k < WINDOWS; k++) {
    const cmd = `printf '%s\\n' ${mark(name, k)}; exec cat`;
    if (k === 0) tmux("new-session", "-d", "-s", name, "-x", `${COLS}`, "-y", `${ROWS}`, cmd);
    else tmux("new-window", "-d", "-t", `=${name}:${k}`, cmd);
  }
}

/**
 * The same switches in the real application's window: the click on the
 * sidebar entry to the moment the page's terminal rows show the marker,
 * both timed inside the page. The server's key goes through the keychain
 * (this run has a Secret Service of its own).
 */
async function windowPhase(
  sshd: Awaited<ReturnType<typeof startSshd>>,
  idOf: (k: number, session?: string) => string,
  out: { same: number[]; cross: number[] },
) {
  const app = await startApp({});
  try {
    const s = app.session;
    await withoutHooks(app);
    await withKeyServer(app, sshd, idOf(0));
    // One switch, timed in the page: click, then the first drawing that shows the marker.
    const timed = (id: string, text: string): Promise<number> =>
      s.run(
        (tabId: string, marker: string) =>
          new Promise<number>((resolve, reject) => {
            const rows = () => document.querySelector(".cursor-text");
            const shows = () =>
              [...(rows()?.children ?? [])].some((r) => (r.textContent ?? "").includes(marker));
            const t0 = performance.now();
            const observer = new MutationObserver(() => {
              if (shows()) {
                observer.disconnect();
                resolve(performance.now() - t0);
              }
            });
            observer.observe(document.body, {
              subtree: true,
              childList: true,
              characterData: true,
            });
            (document.querySelector(`[data-tab-id="${tabId}"]`) as HTMLElement).click();
            setTimeout(
              () => (observer.disconnect(), reject(new Error("not shown: " + marker))),
              5000,
            );
          }),
        id,
        text,
      );
    await timed(idOf(0), mark("ws", 0));
    await sleep(500);
    for (let round = 0; round < ROUNDS; round++) {
      const k = (round + 1) % WINDOWS;
      out.same.push(await timed(idOf(k), mark("ws", k)));
      await sleep(100);
    }
    let at = "ws";
    for (let round = 0; round < ROUNDS; round++) {
      at = at === "ws" ? "ws2" : "ws";
      out.cross.push(await timed(idOf(0, at), mark(at, 0)));
      await sleep(100);
    }
  } finally {
    await app.stop();
  }
}

async function main() {
  const sshd = await startSshd();
  const localTmux = privateTmux("bench-ws-");
  const bridge = startBridgePlatform({
    HOME: sshd.clientHome,
    TMUX_TMPDIR: localTmux.dir,
    TMUX: "",
  });
  setPlatform(bridge);
  console.debug = () => {};
  const results: Record<string, number[]> = {
    orvella: [],
    peer: [],
    orvellaX: [],
    peerX: [],
  };
  const inWindow = { same: [] as number[], cross: [] as number[] };
  const uploads = { orvella: [] as number[], peer: [] as number[] };
  let peer: ReturnType<typeof spawn> | undefined;
  try {
    for (const name of ["ws", "ws2", "peer", "peer2"]) makeSession(sshd.tmux, name);

    // Orvella: the workspace switching between the windows of "ws".
    const auth: AuthMethod = {
      PrivateKey: { key: sshd.privateKey, passphrase: null },
    };
    const pool = new SshConnectionPool();
    const ws = new WorkspaceController({
      pool,
      resolveAuth: async () => auth,
      storage: memoryStorage(),
    });
    const screen = new Screen();
    ws.setTerminal(screen);
    ws.start();
    ws.setServers([keyServer(sshd)]);
    const idOf = (k: number, session = "ws") => {
      const wid = sshd.tmux("display-message", "-p", "-t", `=${session}:${k}`, "#{window_id}");
      return `server-1:${session}:${wid.trim()}`;
    };
    for (let i = 0; i < 200 && ws.snapshot.tabs.length < 4 * WINDOWS; i++) await sleep(50);
    ws.openTab(idOf(0));
    await screen.waitFor(mark("ws", 0), 10_000);
    await sleep(500);

    // The peer: OpenSSH in a pseudo-terminal (script), attached to "peer".
    const keyFile = join(sshd.dir, "user_ed25519");
    writeFileSync(
      join(sshd.dir, "peer.sh"),
      [
        `stty cols ${COLS} rows ${ROWS}`,
        `exec ssh -tt -q -i ${keyFile} -p ${sshd.port} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null ${sshd.username}@${sshd.host} 'TERM=xterm-256color tmux attach -t =peer'`,
      ].join("\n"),
    );
    peer = spawn("script", ["-qfec", `sh ${join(sshd.dir, "peer.sh")}`, "/dev/null"], {
      stdio: ["pipe", "pipe", "ignore"],
      env: { ...process.env, TERM: "xterm-256color" },
    });
    const peerScreen = new Screen();
    peer.stdout!.setEncoding("utf8");
    peer.stdout!.on("data", (d: string) => peerScreen.write(d));
    await peerScreen.waitFor(mark("peer", 0), 10_000);
    await sleep(500);

    // Rounds alternate between the two, each to the next window.
    for (let round = 0; round < ROUNDS; round++) {
      const k = (round + 1) % WINDOWS;
      let t0 = performance.now();
      ws.openTab(idOf(k));
      await screen.waitFor(mark("ws", k));
      results.orvella.push(performance.now() - t0);
      await sleep(60);
      t0 = performance.now();
      peer.stdin!.write(`\x02${k}`);
      await peerScreen.waitFor(mark("peer", k));
      results.peer.push(performance.now() - t0);
      await sleep(60);
    }
    // Between sessions: Orvella attaches a new shell; the peer's tmux client
    // changes session with its switch-client keys (prefix, ")" or "(").
    let at = "ws";
    let peerAt = "peer";
    for (let round = 0; round < ROUNDS; round++) {
      at = at === "ws" ? "ws2" : "ws";
      let t0 = performance.now();
      ws.openTab(idOf(0, at));
      await screen.waitFor(mark(at, 0));
      results.orvellaX.push(performance.now() - t0);
      await sleep(60);
      peerAt = peerAt === "peer" ? "peer2" : "peer";
      sshd.tmux("select-window", "-t", `=${peerAt}:0`);
      await sleep(30);
      t0 = performance.now();
      peer.stdin!.write(peerAt === "peer2" ? "\x02)" : "\x02(");
      await peerScreen.waitFor(mark(peerAt, 0));
      results.peerX.push(performance.now() - t0);
      await sleep(60);
    }
    // Image upload: the workspace's client writing a 4 MB file on the server,
    // against `ssh host 'cat > file'` (a connection of its own each time).
    const image = randomBytes(UPLOAD_BYTES);
    const base64 = image.toString("base64");
    const client = pool.getClient("server-1")!;
    for (let round = 0; round < UPLOAD_ROUNDS; round++) {
      let t0 = performance.now();
      const path = await uploadFile(client, base64, "png", round);
      uploads.orvella.push(performance.now() - t0);
      if (!readFileSync(path).equals(image)) throw new Error("upload differs");
      rmSync(path);
      const copy = join(sshd.dir, "peer-copy.png");
      t0 = performance.now();
      const r = spawnSync(
        "ssh",
        [
          "-q",
          "-i",
          keyFile,
          "-p",
          String(sshd.port),
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          `${sshd.username}@${sshd.host}`,
          `cat > ${copy}`,
        ],
        { input: image, stdio: ["pipe", "ignore", "inherit"] },
      );
      uploads.peer.push(performance.now() - t0);
      if (r.status !== 0 || !readFileSync(copy).equals(image))
        throw new Error("peer upload failed");
      rmSync(copy);
    }
    ws.dispose();
    await pool.disconnectClient("server-1");
    if (process.env.PLOVRIN_KEYRING_SESSION) await windowPhase(sshd, idOf, inWindow);
  } finally {
    peer?.kill("SIGKILL");
    await bridge.close();
    await sshd.stop();
    localTmux.stop();
  }
  const report = (what: string, ours: number[], theirs: number[], peerKey: string) => {
    const o = median(ours);
    const p = median(theirs);
    console.log(`tab switch ${what} (${ROUNDS} rounds, loopback SSH)`);
    console.log(`  Orvella: median ${o.toFixed(1)} ms, p90 ${p90(ours).toFixed(1)} ms`);
    console.log(
      `  OpenSSH + tmux ${peerKey}: median ${p.toFixed(1)} ms, p90 ${p90(theirs).toFixed(1)} ms`,
    );
    const met = o <= TARGET_MS ? "met" : "NOT met";
    console.log(
      `  ratio Orvella / peer ${(o / p).toFixed(2)}x; Orvella within ${TARGET_MS} ms: ${met}`,
    );
  };
  const peerSame = "select-window key";
  const peerCross = "switch-client key";
  report("between windows of one session", results.orvella, results.peer, peerSame);
  if (inWindow.same.length)
    report("between windows, in the application's window", inWindow.same, results.peer, peerSame);
  report("between sessions of one server", results.orvellaX, results.peerX, peerCross);
  if (inWindow.cross.length)
    report(
      "between sessions, in the application's window",
      inWindow.cross,
      results.peerX,
      peerCross,
    );
  const o = median(uploads.orvella);
  const p = median(uploads.peer);
  const ratio = o / p;
  console.log(`image upload of 4 MB (${UPLOAD_ROUNDS} rounds, loopback SSH)`);
  console.log(`  Orvella: median ${o.toFixed(0)} ms`);
  console.log(`  ssh host 'cat > file': median ${p.toFixed(0)} ms`);
  console.log(
    `  ratio Orvella / peer ${ratio.toFixed(2)}x; within ${UPLOAD_TARGET}x: ${ratio <= UPLOAD_TARGET ? "met" : "NOT met"}`,
  );
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
