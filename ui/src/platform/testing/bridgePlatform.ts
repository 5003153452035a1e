// A Platform over the real native half, for tests in Node: it starts
// plovrin-bridge (the real command table and dispatcher without a window) and
// speaks its JSON lines. Every call the interface makes reaches the real
// commands; every event they broadcast reaches the listeners.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";
import type { EventHandler, Platform, UnlistenFn } from "../index";

/** Where the bridge binary is: PLOVRIN_BRIDGE, or the default build. */
export function bridgeBinary(): string {
  return (
    process.env.PLOVRIN_BRIDGE ??
    resolve(import.meta.dirname, "../../../../build/src/lib/plovrin-bridge")
  );
}

export const bridgeAvailable = () => existsSync(bridgeBinary());

export interface BridgePlatform extends Platform {
  /** Records a file as dropped onto the window, as a real drop does. */
  drop(path: string): void;
  /** Ends the bridge (waits for running calls). */
  close(): Promise<void>;
  readonly process: ChildProcessWithoutNullStreams;
}

/**
 * Starts a bridge with `env` added to this process's environment; `binary`
 * may be a wrapper that starts the bridge inside an environment of its own.
 */
export function startBridgePlatform(
  env: Record<string, string | undefined> = {},
  binary: string = bridgeBinary(),
): BridgePlatform {
  const child = spawn(binary, [], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  child.stderr.resume(); // trace lines; never let the pipe fill
  // A bridge killed by a test: calls made meanwhile fail with "bridge exited".
  child.stdin.on("error", () => {});
  const pending = new Map<number, { ok: (v: unknown) => void; fail: (e: unknown) => void }>();
  const listeners = new Map<number, { event: string; handler: EventHandler }>();
  let nextId = 1;
  let nextListener = 1;
  let exited = false;
  const lines = createInterface({ input: child.stdout });
  lines.on("line", (line) => {
    let message: {
      id?: number;
      ok?: boolean;
      value?: unknown;
      error?: unknown;
      event?: string;
      payload?: unknown;
    };
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (typeof message.event === "string") {
      for (const { event, handler } of [...listeners.values()]) {
        if (event === message.event) handler(message.payload);
      }
      return;
    }
    const call = typeof message.id === "number" ? pending.get(message.id) : undefined;
    if (!call) return;
    pending.delete(message.id!);
    if (message.ok) call.ok(message.value);
    else call.fail(message.error);
  });
  const done = new Promise<void>((r) =>
    child.once("exit", () => {
      exited = true;
      for (const call of pending.values()) call.fail("bridge exited");
      pending.clear();
      r();
    }),
  );
  const write = (message: unknown) => child.stdin.write(JSON.stringify(message) + "\n");
  return {
    process: child,
    isDesktop: true,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      if (exited) return Promise.reject("bridge exited");
      const id = nextId++;
      return new Promise<T>((ok, fail) => {
        pending.set(id, { ok: ok as (v: unknown) => void, fail });
        write({ id, cmd, args });
      });
    },
    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const id = nextListener++;
      listeners.set(id, { event, handler: handler as EventHandler });
      return () => void listeners.delete(id);
    },
    drop(path: string) {
      write({ drop: path });
    },
    async close() {
      if (!exited) child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await done;
      clearTimeout(timer);
    },
  };
}
