// Runs the end-to-end tests with Node's test runner (one file at a time: each
// starts its own display, driver and application).
import { run } from "node:test";
import { spec } from "node:test/reporters";
import { readdirSync } from "node:fs";
import { join } from "node:path";

const dir = import.meta.dirname;
const files = readdirSync(dir)
  .filter((f) => f.endsWith(".test.mjs"))
  .map((f) => join(dir, f));
let passed = 0;
let failed = 0;
const stream = run({ files, concurrency: 1, timeout: 10 * 60 * 1000 });
stream.on("test:pass", (t) => t.details?.type !== "suite" && passed++);
stream.on("test:fail", (t) => t.details?.type !== "suite" && failed++);
const out = stream.compose(spec);
out.pipe(process.stdout);
out.on("end", () => {
  console.log(`end-to-end: ${passed} passed, ${failed} failed`);
  process.exitCode = failed || !passed ? 1 : 0;
});
