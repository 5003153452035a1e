import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { buildHooksSnippet, formatTime, hookCommandLine, maskToken } from "./snippet";

const URL_ = "https://relay.example/notifyHook";

describe("hookCommandLine and buildHooksSnippet", () => {
  it("posts stdin with the bearer token, the same handler for all three events", () => {
    expect(hookCommandLine("tok_abc123", URL_)).toBe(
      "curl -sS -X POST 'https://relay.example/notifyHook' -H 'Authorization: Bearer tok_abc123' " +
        "-H 'Content-Type: application/json' --data-binary @-",
    );
    const text = buildHooksSnippet("tok_abc123", URL_);
    const { hooks } = JSON.parse(text);
    expect(Object.keys(hooks)).toEqual(["Stop", "SubagentStop", "Notification"]);
    const handler = [
      { matcher: "", hooks: [{ type: "command", command: hookCommandLine("tok_abc123", URL_) }] },
    ];
    for (const name of Object.keys(hooks)) expect(hooks[name]).toEqual(handler);
    expect(Object.keys(hooks.Stop[0])).toEqual(["matcher", "hooks"]);
    expect(text).toContain('\n  "hooks": {\n    "Stop": [');
    expect(buildHooksSnippet("tok_other", URL_)).not.toBe(text);
  });

  it("keeps a token with quotes and shell syntax inside one argument", async () => {
    const seen: string[] = [];
    const server = createServer((req, res) => {
      seen.push(String(req.headers.authorization));
      req.resume().on("end", () => res.end("{}"));
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    const dir = mkdtempSync(join(tmpdir(), "plovrin-quote-"));
    const marker = join(dir, "escaped");
    try {
      const port = (server.address() as { port: number }).port;
      const token = `x'; touch ${marker}; echo '$(touch ${marker})\`touch ${marker}\``;
      const command = hookCommandLine(token, `http://127.0.0.1:${port}/it's`);
      await new Promise<void>((resolve, reject) => {
        const child = spawn("sh", ["-c", command], { stdio: ["pipe", "ignore", "pipe"] });
        child.on("error", reject);
        child.on("exit", (code) =>
          code === 0 ? resolve() : reject(new Error(`curl exit ${code}`)),
        );
        child.stdin.end("{}");
      });
      expect(seen).toEqual([`Bearer ${token}`]);
      expect(existsSync(marker)).toBe(false);
    } finally {
      server.close();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("maskToken and formatTime", () => {
  it.each([
    ["abcdef0123456789", "abcdef…6789"],
    ["abcdefghij", "abcdef…ghij"],
    ["abc", "abc…abc"],
  ])("masks %s as %s", (token, masked) => expect(maskToken(token)).toBe(masked));

  it("shows absent, zero and unreadable times as a dash, others in local time", () => {
    for (const time of [null, undefined, 0, "", "not a date"]) expect(formatTime(time)).toBe("—");
    const ms = Date.UTC(2026, 0, 2, 3, 4, 5);
    expect(formatTime(ms)).toBe(new Date(ms).toLocaleString());
    expect(formatTime(new Date(ms).toISOString())).toBe(new Date(ms).toLocaleString());
  });

  it("formats times in the language it is given, whatever the platform's locale", () => {
    const ms = Date.UTC(2026, 11, 16, 12, 21, 33);
    const date = new Date(ms);
    expect(formatTime(ms, "ja")).toBe(
      `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()} ` +
        `${date.getHours()}:${String(date.getMinutes()).padStart(2, "0")}:33`,
    );
    expect(formatTime(ms, "en")).toBe(date.toLocaleString("en"));
    expect(formatTime(ms, "ja")).not.toMatch(/AM|PM/);
  });
});
