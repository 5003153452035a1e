// Reads back what the client sends: the sh script inside a shell-neutral line,
// and the caller's command inside an `exec` line.
import { ANSWER_END, ANSWER_START } from "../tmuxCommands";

const LINE = /^echo ([A-Za-z0-9+/=]+) \| base64 -d \| sh(?: -s -- [A-Za-z0-9+/=]+)?\n?$/;
const EXEC =
  /^PATH="[^"]*"; export PATH; printf '%s\\n' '[^']*'; \(\n([\s\S]*)\n\) <\/dev\/null 2>&1; printf '\\n%s %s\\n' '[^']*' "\$\?"$/;

/** The script a shell-neutral line hands to sh (throws for any other line). */
export function scriptOf(line: string): string {
  const m = LINE.exec(line);
  if (!m) throw new Error("not a shell-neutral line: " + line.slice(0, 80));
  return new TextDecoder().decode(Uint8Array.from(atob(m[1]), (c) => c.charCodeAt(0)));
}

/** The command an `exec` line runs (without its PATH assignment). */
export function commandOf(line: string): string {
  const m = EXEC.exec(scriptOf(line));
  if (!m) throw new Error("not an exec line: " + line.slice(0, 80));
  return m[1];
}

/** What the server sends back for an `exec` line whose command printed `output`. */
export function answered(output: string, status = 0): string {
  return `${ANSWER_START}\n${output}\n${ANSWER_END} ${status}\n`;
}
