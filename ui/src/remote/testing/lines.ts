// Reads back what the client sends: the sh script inside a shell-neutral line,
// and the caller's command inside an `exec` line.
const LINE = /^echo ([A-Za-z0-9+/=]+) \| base64 -d \| sh\n?$/;
const EXEC = /^PATH="[^"]*"; export PATH; \{\n([\s\S]*)\n\} <\/dev\/null$/;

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
