// What an idle connected server pays for being watched: new SSH channels a
// second and the server's CPU time (its sshd processes for the connection and
// everything they run, and its tmux server), for Orvella's workspace (busy
// marks and discovery running) against a plain `ssh -tt host tmux attach` to
// the same servers in the same run. See README.md.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setPlatform } from "../../ui/src/platform";
import { startBridgePlatform } from "../../ui/src/platform/testing/bridgePlatform";
import { recordingPlatform } from "../../ui/src/platform/testing/fakePlatform";
import { SshConnectionPool, type AuthMethod } from "../../ui/src/remote";
import { startSshd, type SshdFixture } from "../../ui/src/remote/testing/sshd";
import { memoryStorage, type ServerRecord } from "../../ui/src/store";
import { WorkspaceController } from "../../ui/src/workspace/state/controller";

const SERVERS = Number(process.env.BENCH_SERVERS ?? 4);
const SECONDS = Number(process.env.BENCH_SECONDS ?? 30);
const CHANNELS_TARGET = 0.2;
const CPU_TARGET = 0.5;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface Proc {
  ppid: number;
  /** User and system time, its own and its reaped children's, in ticks. */
  cpu: number;
}

function processes(): Map<number, Proc> {
  const out = new Map<number, Proc>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = readFileSync(`/proc/${name}/stat`, "utf8");
      const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
      out.set(Number(name), {
        ppid: Number(f[1]),
        cpu: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]),
      });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

/** One server: its sshd listener and its tmux server. */
interface Server {
  sshd: SshdFixture;
  listener: number;
  tmux: number;
}

/**
 * The server's CPU ticks so far: every process under its sshd listener (the
 * connection's processes and what they ran and reaped) and its tmux server.
 */
function serverTicks(server: Server): number {
  const procs = processes();
  const children = new Map<number, number[]>();
  for (const [pid, p] of procs) children.set(p.ppid, [...(children.get(p.ppid) ?? []), pid]);
  let ticks = procs.get(server.tmux)?.cpu ?? 0;
  const walk = (pid: number) => {
    for (const child of children.get(pid) ?? []) {
      ticks += procs.get(child)?.cpu ?? 0;
      walk(child);
    }
  };
  walk(server.listener);
  return ticks;
}

async function startServer(): Promise<Server> {
  const sshd = await startSshd();
  sshd.tmux("new-session", "-d", "-s", "idle", "-x", "120", "-y", "40");
  for (let k = 1; k < 3; k++) sshd.tmux("new-window", "-d", "-t", "=idle:");
  const listener = Number(
    execFileSync(
      "pgrep",
      ["-P", String(process.pid), "-f", `sshd -D -e -f ${sshd.dir}/sshd_config`],
      {
        encoding: "utf8",
      },
    ).trim(),
  );
  const tmux = Number(sshd.tmux("display-message", "-p", "#{pid}").trim());
  return { sshd, listener, tmux };
}

interface Figures {
  channels: number[];
  cpu: number[];
}

/** Per server over SECONDS: channels opened a second and % of one core. */
async function measure(servers: Server[], channelsOpened: () => number[]): Promise<Figures> {
  const before = servers.map(serverTicks);
  const opened = channelsOpened();
  await sleep(SECONDS * 1000);
  const after = servers.map(serverTicks);
  const nowOpened = channelsOpened();
  return {
    channels: nowOpened.map((n, i) => (n - opened[i]) / SECONDS),
    cpu: after.map((t, i) => ((t - before[i]) / TICKS / SECONDS) * 100),
  };
}

async function orvella(servers: Server[]): Promise<Figures> {
  const bridge = startBridgePlatform({ TMUX: "" });
  const rec = recordingPlatform(bridge, {});
  setPlatform(rec);
  const pool = new SshConnectionPool();
  const auths = new Map<string, AuthMethod>(
    servers.map((s, i) => [
      `server-${i}`,
      { PrivateKey: { key: s.sshd.privateKey, passphrase: null } },
    ]),
  );
  const ws = new WorkspaceController({
    pool,
    resolveAuth: async (s) => auths.get(s.id) ?? null,
    storage: memoryStorage({}),
  });
  const records: ServerRecord[] = servers.map((s, i) => ({
    id: `server-${i}`,
    name: `idle-${i}`,
    host: s.sshd.host,
    port: s.sshd.port,
    username: s.sshd.username,
    authType: "privateKey",
    createdAt: i,
  }));
  ws.start();
  ws.setServers(records);
  try {
    const deadline = Date.now() + 60_000;
    while (ws.snapshot.tabs.filter((t) => t.type === "ssh").length < servers.length * 3) {
      if (Date.now() > deadline) throw new Error("the servers' windows were not discovered");
      await sleep(200);
    }
    await sleep(5000); // the control clients start, the first passes settle
    const sessionOf = new Map(records.map((r) => [pool.getClient(r.id)?.sessionId, r.id]));
    const opened = () => {
      const counts = new Map(records.map((r) => [r.id, 0]));
      for (const cmd of ["ssh_exec", "ssh_open_shell"]) {
        for (const args of rec.callsOf(cmd)) {
          const id = sessionOf.get(String(args.sessionId));
          if (id !== undefined) counts.set(id, (counts.get(id) ?? 0) + 1);
        }
      }
      return records.map((r) => counts.get(r.id) ?? 0);
    };
    return await measure(servers, opened);
  } finally {
    ws.dispose();
    for (const r of records) await pool.disconnectClient(r.id);
    await bridge.close();
  }
}

async function plainAttach(servers: Server[], keyDir: string): Promise<Figures> {
  const clients: ChildProcess[] = [];
  try {
    for (const [i, s] of servers.entries()) {
      const key = join(keyDir, `key-${i}`);
      writeFileSync(key, s.sshd.privateKey, { mode: 0o600 });
      const ssh = spawn(
        "ssh",
        [
          "-tt",
          "-i",
          key,
          "-p",
          String(s.sshd.port),
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "LogLevel=ERROR",
          `${s.sshd.username}@${s.sshd.host}`,
          "tmux attach -t =idle",
        ],
        { stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, TERM: "xterm-256color" } },
      );
      ssh.stdout.resume();
      ssh.stderr.resume();
      clients.push(ssh);
    }
    const attached = () =>
      servers.every((s) => s.sshd.tmux("list-clients", "-t", "=idle").trim() !== "");
    const deadline = Date.now() + 30_000;
    while (!attached()) {
      if (Date.now() > deadline) throw new Error("ssh -tt … tmux attach did not attach");
      await sleep(200);
    }
    await sleep(5000);
    // Its one channel was opened before the measurement; it opens no other.
    return await measure(servers, () => servers.map(() => 0));
  } finally {
    for (const c of clients) c.kill("SIGTERM");
  }
}

const fmt = (n: number, digits: number) => n.toFixed(digits).padStart(6);

const servers: Server[] = [];
try {
  for (let i = 0; i < SERVERS; i++) servers.push(await startServer());
  console.log(
    `${SERVERS} idle servers (3 windows each), ${SECONDS} s each; load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`,
  );
  const mine = await orvella(servers);
  const peer = await plainAttach(servers, servers[0].sshd.dir);
  console.log(
    "server   Orvella: channels/s  % of a core   ssh -tt … tmux attach: channels/s  % of a core",
  );
  for (let i = 0; i < SERVERS; i++) {
    const ok = mine.channels[i] <= CHANNELS_TARGET && mine.cpu[i] <= CPU_TARGET ? "ok" : "ABOVE";
    console.log(
      `idle-${i}            ${fmt(mine.channels[i], 2)}       ${fmt(mine.cpu[i], 2)}                          ${fmt(peer.channels[i], 2)}       ${fmt(peer.cpu[i], 2)}   ${ok}`,
    );
  }
  const avg = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;
  console.log(
    `mean               ${fmt(avg(mine.channels), 2)}       ${fmt(avg(mine.cpu), 2)}                          ${fmt(avg(peer.channels), 2)}       ${fmt(avg(peer.cpu), 2)}` +
      `   (targets: at most ${CHANNELS_TARGET} channels/s and ${CPU_TARGET} % of a core per server; Orvella - peer ${fmt(avg(mine.cpu) - avg(peer.cpu), 2)} %)`,
  );
  console.log(
    `load average after: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`,
  );
} finally {
  for (const s of servers) await s.sshd.stop();
}
process.exit(0);
