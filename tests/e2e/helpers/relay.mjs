// The hook relay as the end-to-end tests run it: the real plovrin-relay on
// the snippet's port, in the test's own network namespace (see netns.mjs),
// with no hook socket (nothing here forwards, and none may land in a real
// runtime directory).
import { spawn } from "node:child_process";
import { join } from "node:path";
import { root, waitFor } from "../harness.mjs";

export const relayBinary = join(root, "build/relay/plovrin-relay");

/**
 * Starts a relay on 127.0.0.1:8787 keeping its data in `dataDir`; resolves
 * with the child (its output gathered in `output`) once it listens. Each
 * child is also pushed on `children`, for the file's cleanup.
 */
export function startRelay(dataDir, children) {
  const relay = spawn(
    relayBinary,
    ["--port", "8787", "--data-dir", dataDir, "--hook-socket", "none"],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  children.push(relay);
  relay.output = "";
  relay.stdout.on("data", (d) => (relay.output += d));
  relay.stderr.on("data", (d) => (relay.output += d));
  return waitFor("the relay", () => {
    if (relay.exitCode !== null) throw new Error(`relay exited: ${relay.output}`);
    return relay.output.includes("listening on") && relay;
  }).catch((e) => {
    throw new Error(`${e.message}\n${relay.output}`);
  });
}

/** Ends a child with SIGTERM and waits for it (at once when it has ended). */
export async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
}
