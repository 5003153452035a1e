// Under CI every suite runs: the suites that need a real sshd, tmux, keyring
// or relay skip on a machine without them, and a green CI must mean they ran.
// This reporter fails the run when CI=true and any test was skipped.
import type { Reporter, TestModule } from "vitest/node";

export default class SkipReporter implements Reporter {
  onTestRunEnd(modules: ReadonlyArray<TestModule>): void {
    if (process.env.CI !== "true") return;
    const skipped: string[] = [];
    for (const module of modules) {
      for (const test of module.children.allTests()) {
        if (test.result().state === "skipped")
          skipped.push(`${module.moduleId} > ${test.fullName}`);
      }
    }
    if (skipped.length === 0) return;
    console.error(
      `\n${skipped.length} test(s) skipped under CI; a skip here means a real component is missing:`,
    );
    for (const name of skipped) console.error("  skipped: " + name);
    process.exitCode = 1;
  }
}
