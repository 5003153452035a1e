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
// Under CI every file runs for real: a skip there means a missing component.
const skipped = [];
const stream = run({ files, concurrency: 1, timeout: 10 * 60 * 1000 });
stream.on("test:pass", (t) => {
  if (t.details?.type === "suite") return;
  if (t.skip || t.todo) skipped.push(t.name);
  else passed++;
});
stream.on("test:fail", (t) => t.details?.type !== "suite" && failed++);
const out = stream.compose(spec);
out.pipe(process.stdout);
out.on("end", () => {
  console.log(`end-to-end: ${passed} passed, ${failed} failed, ${skipped.length} skipped`);
  const skipFails = process.env.CI === "true" && skipped.length > 0;
  if (skipFails) console.log(`skipped under CI: ${skipped.join(", ")}`);
  process.exitCode = failed || !passed || skipFails ? 1 : 0;
});
