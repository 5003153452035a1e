// Bundles the benchmark with the interface's esbuild and runs it in plain Node.
// Usage: node bench/servers/run.mjs (as root: it starts test sshd servers)
import { bundleAndRun } from "../bundle.mjs";

await bundleAndRun(new URL(".", import.meta.url).pathname);
