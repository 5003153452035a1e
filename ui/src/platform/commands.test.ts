// The host's commands have one name on each side: the native command table
// (src/lib/commands.cpp) and the interface's typed clients, which alone name
// them (ui/eslint.config.js keeps it so). A command renamed or added on one
// side only fails here, not at run time in a user's window.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

const read = (path: string) => readFileSync(new URL(path, import.meta.url), "utf8");

/** The homes of the typed clients, by command family. */
const CLIENTS = [
  "../remote/sshClient.ts",
  "../local/index.ts",
  "../keychain/index.ts",
  "../image/index.ts",
];

describe("the host's command names", () => {
  it("are the same in the native table and in the interface's typed clients", () => {
    const table = [...read("../../../src/lib/commands.cpp").matchAll(/command\("([a-z_]+)"/g)].map(
      (m) => m[1],
    );
    const invoked = CLIENTS.flatMap((file) =>
      [...read(file).matchAll(/invoke(?:<[^>(]*>)?\(\s*"([a-z_]+)"/g)].map((m) => m[1]),
    );
    expect(table.length).toBeGreaterThan(20);
    expect([...new Set(invoked)].sort()).toEqual([...new Set(table)].sort());
  });
});
