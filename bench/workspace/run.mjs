// Bundles the benchmark with the interface's esbuild and runs it in plain Node.
// Usage: node bench/workspace/run.mjs (as root: it starts a test sshd)
import { bundleAndRun } from "../bundle.mjs";

// The window phase keeps the server's key in a Secret Service of its own.
await bundleAndRun(new URL(".", import.meta.url).pathname, {
  wrapper: new URL("../../tests/keychain/run_with_keyring.sh", import.meta.url).pathname,
});
