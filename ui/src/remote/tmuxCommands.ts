// The remote command lines and the parsers of their answers.
//
// Quoting: every outside value (session name, window target, window name,
// directory, terminal path) placed into an `exec` line is one single-quoted
// POSIX shell word, each ' written as '\'' (`quoteWord`); nothing inside it is
// expanded by the remote shell. The line typed into the interactive shell by
// `attachShell` uses one double-quoted word (`attachQuote`):
// backslash, double quote, dollar sign and backquote each escaped. Numbers
// (window index, cols, rows) are written in decimal after a check that they
// are integers.
import type { RemoteSession, RemoteWindow } from "./types";

/** One single-quoted shell word: `'` + value with each ' as '\'' + `'`. */
export function quoteWord(value: string): string {
  return "'" + value.replace(/'/g, "'\\''") + "'";
}

/** One double-quoted shell word with \ " $ ` escaped (the attach line's rule). */
export function attachQuote(value: string): string {
  return '"' + value.replace(/[\\"$`]/g, (c) => "\\" + c) + '"';
}

/** A decimal integer for a command line; anything else is refused. */
function num(n: number): string {
  if (!Number.isSafeInteger(n)) throw `not an integer: ${String(n)}`;
  return String(n);
}

export const PATH_PREFIX = 'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"';

/** The line `exec` sends: the PATH assignment, one space, the command as given. */
export function withPath(command: string): string {
  return PATH_PREFIX + " " + command;
}

/** The error text of an `exec` that was not answered within `seconds`. */
export function execTimeoutMessage(seconds: number, command: string): string {
  return `exec timed out after ${seconds}s: ` + command.slice(0, 60);
}

/** The tmux session a client creates on its server: "plvr-" + server id. */
export function tmuxSessionName(serverId: string): string {
  return "plvr-" + serverId;
}

/** A window target, session ":" index, as one quoted word. */
export function tmuxTarget(session: string, index: number): string {
  return quoteWord(session + ":" + num(index));
}

export function listSessionsCommand(): string {
  return "LANG=en_US.UTF-8 tmux list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}' 2>/dev/null";
}

export function listWindowsCommand(session: string): string {
  return (
    "LANG=en_US.UTF-8 tmux list-windows -t " +
    quoteWord(session) +
    " -F '#{window_index}|||#{window_name}|||#{window_active}' 2>/dev/null"
  );
}

export function newSessionCommand(session: string, cols: number, rows: number): string {
  return `TERM=xterm-256color tmux new-session -d -s ${quoteWord(session)} -x ${num(cols)} -y ${num(rows)}`;
}

export function windowSizeLatestCommand(session: string): string {
  return `tmux set-option -t ${quoteWord(session)} window-size latest`;
}

export function resizeWindowCommand(session: string, cols: number, rows: number): string {
  return `tmux resize-window -t ${quoteWord(session)} -x ${num(cols)} -y ${num(rows)}`;
}

export function selectWindowCommand(session: string, index: number): string {
  return `tmux select-window -t ${tmuxTarget(session, index)}`;
}

export function paneCurrentPathCommand(session: string, index: number): string {
  return `tmux display-message -t ${tmuxTarget(session, index)} -p '#{pane_current_path}'`;
}

export function newWindowCommand(session: string, dir?: string): string {
  return `tmux new-window -a -t ${quoteWord(session)}` + (dir ? ` -c ${quoteWord(dir)}` : "");
}

export function currentWindowIndexCommand(session: string): string {
  return `tmux display-message -t ${quoteWord(session)} -p '#{window_index}'`;
}

export function renameSessionCommand(oldName: string, newName: string): string {
  return `LANG=en_US.UTF-8 tmux rename-session -t ${quoteWord(oldName)} ${quoteWord(newName)}`;
}

export function renameWindowCommand(session: string, index: number, newName: string): string {
  return `LANG=en_US.UTF-8 tmux rename-window -t ${tmuxTarget(session, index)} ${quoteWord(newName)}`;
}

export function killWindowCommand(session: string, index: number): string {
  return `tmux kill-window -t ${tmuxTarget(session, index)}`;
}

export function killSessionCommand(session: string): string {
  return `tmux kill-session -t ${quoteWord(session)}`;
}

export function captureCommand(session: string, index: number): string {
  return "tmux capture-pane -p -e " + `-t ${tmuxTarget(session, index)} 2>/dev/null`;
}

export function listClientsCommand(session: string): string {
  return `tmux list-clients -t ${quoteWord(session)} -F '#{client_tty}'`;
}

export function refreshClientCommand(tty: string): string {
  return `tmux refresh-client -t ${quoteWord(tty)}`;
}

/** The line `attachShell` types into its shell (with the final LF). */
export function attachLine(session: string): string {
  return "TERM=xterm-256color tmux attach -t " + attachQuote(session) + "\n";
}

/** A decimal integer read from the start of the text (after a sign), or NaN. */
export function parseLeadingInt(text: string): number {
  const m = /^\s*([+-]?\d+)/.exec(text);
  return m ? parseInt(m[1], 10) : NaN;
}

function fieldLines(answer: string): string[][] {
  return answer
    .trim()
    .split("\n")
    .filter((line) => line.includes("|||"))
    .map((line) => line.split("|||"));
}

/** The session listing's answer; bad entries dropped. */
export function parseSessions(answer: string): RemoteSession[] {
  const out: RemoteSession[] = [];
  for (const f of fieldLines(answer)) {
    const name = f[0] ?? "";
    const windows = parseLeadingInt(f[1] ?? "");
    if (name === "" || Number.isNaN(windows)) continue;
    out.push({ name, windows, attached: (f[2] ?? "") === "1" });
  }
  return out;
}

/** The window listing's answer; a non-numeric index reads as 0. */
export function parseWindows(answer: string): RemoteWindow[] {
  return fieldLines(answer).map((f) => {
    const index = parseLeadingInt(f[0] ?? "");
    return {
      index: Number.isNaN(index) ? 0 : index,
      name: f[1] ?? "",
      active: (f[2] ?? "") === "1",
    };
  });
}

/** The client terminals of `list-clients`: lines at LF, CR dropped, trimmed, non-empty. */
export function parseClientTtys(answer: string): string[] {
  return answer
    .split("\n")
    .map((line) => line.replace(/\r$/, "").trim())
    .filter((line) => line !== "");
}
