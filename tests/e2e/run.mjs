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
let failed = false;
const stream = run({ files, concurrency: 1, timeout: 10 * 60 * 1000 });
stream.on("test:fail", () => (failed = true));
stream.compose(spec).pipe(process.stdout);
stream.on("end", () => process.exit(failed ? 1 : 0));
