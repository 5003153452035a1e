// Starts the real relay server (build/relay/plovrin-relay) for tests: a free
// loopback port and a temporary data directory of its own.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const relayBinary =
  process.env.PLOVRIN_RELAY_BIN ??
  // A path join, not new URL(): under jsdom URL is not Node's own.
  join(dirname(fileURLToPath(import.meta.url)), "../../../../build/relay/plovrin-relay");

export const haveRelay = existsSync(relayBinary);

if (!haveRelay) {
  console.warn(
    `tests against the relay skipped: no relay server at ${relayBinary} (build it with CMake)`,
  );
}

export interface RelayProcess {
  url: string;
  port: number;
  dataDir: string;
  /** The socket that serves only hook posts, in the data directory. */
  hookSocket: string;
  /** Stops the server; the data directory stays until `dispose`. */
  stop(): Promise<void>;
  dispose(): Promise<void>;
  notify(hookToken: string, body: unknown): Promise<Response>;
}

function launch(
  dataDir: string,
  port: number,
  args: string[],
): Promise<{ child: ChildProcess; url: string }> {
  return new Promise((resolve, reject) => {
    const child = spawn(
      relayBinary,
      [
        "--listen",
        "127.0.0.1",
        "--port",
        String(port),
        "--data-dir",
        dataDir,
        // Its own, whatever XDG_RUNTIME_DIR says.
        "--hook-socket",
        join(dataDir, "hooks.sock"),
        ...args,
      ],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    let out = "";
    let err = "";
    child.stdout!.setEncoding("utf8").on("data", (text: string) => {
      out += text;
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) resolve({ child, url: m[1].replace(/\/+$/, "") });
    });
    child.stderr!.setEncoding("utf8").on("data", (text: string) => (err += text));
    child.on("error", reject);
    child.on("exit", (code) =>
      reject(new Error(`relay exited (${code}) before listening: ${err}`)),
    );
  });
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
  });
}

/**
 * Starts a relay; with `reuse`, on the same port and data as a stopped one;
 * `args` are further command-line options.
 */
export async function startRelay(reuse?: RelayProcess, args: string[] = []): Promise<RelayProcess> {
  const dataDir = reuse?.dataDir ?? mkdtempSync(join(tmpdir(), "plovrin-relay-"));
  const { child, url } = await launch(dataDir, reuse?.port ?? 0, args);
  const port = Number(new URL(url).port);
  const relay: RelayProcess = {
    url,
    port,
    dataDir,
    hookSocket: join(dataDir, "hooks.sock"),
    stop: () => stopChild(child),
    async dispose() {
      await stopChild(child);
      rmSync(dataDir, { recursive: true, force: true });
    },
    notify: (hookToken, body) =>
      fetch(`${url}/notifyHook`, {
        method: "POST",
        headers: { Authorization: `Bearer ${hookToken}`, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }),
  };
  return relay;
}

/** Waits until check() holds (the test runner's own timeout bounds it). */
export async function until(check: () => boolean, what: string, limitMs = 15_000): Promise<void> {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** An address on loopback where nothing listens (a port just freed). */
export async function deadRelayUrl(): Promise<string> {
  const { createServer } = await import("node:net");
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise<void>((resolve) => server.close(() => resolve()));
  return `http://127.0.0.1:${port}`;
}
