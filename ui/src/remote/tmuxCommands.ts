// The remote command lines and the parsers of their answers.
//
// Every line is a POSIX sh script. What reaches the server is that script
// base64-encoded and piped to sh (`shellNeutralLine`): the user's login shell
// (sh, bash, zsh, fish, tcsh…) only sees `echo`, a word of [A-Za-z0-9+/=] and
// two pipes, which every shell runs the same way, interactive or not. Inside
// the script every outside value (session name, window name, directory,
// terminal path) is one single-quoted POSIX word (`quoteWord`).
//
// Targets are exact: a session is `=name` (tmux matches a bare name by
// prefix, so `work` would find `workshop`), a window its id (`@7`, stable
// whatever tmux does to indexes) or `=name:index`. Names given as the last
// argument follow `--`, so one that starts with "-" is not read as a flag.
import type { RemoteSession, RemoteWindow } from "./types";

/** A window: its index in the session, or tmux's window id ("@7"). */
export type WindowRef = number | string;

/** One single-quoted shell word: `'` + value with each ' as '\'' + `'`. */
export function quoteWord(value: string): string {
  return "'" + value.replace(/'/g, "'\\''") + "'";
}

/** A decimal integer for a command line; anything else is refused. */
function num(n: number): string {
  if (!Number.isSafeInteger(n)) throw `not an integer: ${String(n)}`;
  return String(n);
}

/** Standard base64 of the text's UTF-8 bytes. */
export function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/** The line that makes any login shell hand `script` to sh unchanged. */
export function shellNeutralLine(script: string): string {
  return `echo ${base64Utf8(script)} | base64 -d | sh`;
}

export const PATH_PREFIX = 'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"';

/**
 * The line `exec` sends for a command: the PATH assignment, then the command
 * with its input closed (sh reads its script from the same pipe).
 */
export function withPath(command: string): string {
  return shellNeutralLine(`${PATH_PREFIX}; export PATH; {\n${command}\n} </dev/null`);
}

/** The error text of an `exec` that was not answered within `seconds`. */
export function execTimeoutMessage(seconds: number, command: string): string {
  return `exec timed out after ${seconds}s: ` + command.slice(0, 60);
}

/** The tmux session a client creates on its server: "plvr-" + server id. */
export function tmuxSessionName(serverId: string): string {
  return "plvr-" + serverId;
}

/** The session itself, matched exactly. */
export function sessionTarget(session: string): string {
  return quoteWord("=" + session);
}

/** A window (or its active pane): its id, or session and index, as one quoted word. */
export function tmuxTarget(session: string, window: WindowRef): string {
  if (typeof window === "string") {
    if (!/^@\d+$/.test(window)) throw `not a window id: ${window}`;
    return quoteWord(window);
  }
  return quoteWord("=" + session + ":" + num(window));
}

// -u: tmux writes UTF-8 (tabs and non-ASCII names unchanged) whatever the
// server's locale; without it a client with no UTF-8 locale gets "_" for them.
const TMUX = "LANG=en_US.UTF-8 tmux -u";

export function listSessionsCommand(): string {
  return `${TMUX} list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}' 2>/dev/null`;
}

export function listWindowsCommand(session: string): string {
  return (
    `${TMUX} list-windows -t ${sessionTarget(session)}` +
    " -F '#{window_index}|||#{window_name}|||#{window_active}|||#{window_id}' 2>/dev/null"
  );
}

export function newSessionCommand(session: string, cols: number, rows: number): string {
  return `TERM=xterm-256color tmux new-session -d -s ${quoteWord(session)} -x ${num(cols)} -y ${num(rows)}`;
}

/** set-option's target is a pane: the colon keeps `=name` a session. */
export function windowSizeLatestCommand(session: string): string {
  return `tmux set-option -t ${quoteWord("=" + session + ":")} window-size latest`;
}

export function selectWindowCommand(session: string, window: WindowRef): string {
  return `tmux select-window -t ${tmuxTarget(session, window)}`;
}

export function paneCurrentPathCommand(session: string, window: WindowRef): string {
  return `tmux display-message -t ${tmuxTarget(session, window)} -p '#{pane_current_path}'`;
}

/** Inserts a window after the session's current one; prints the new window's id. */
export function newWindowCommand(session: string, dir?: string): string {
  return (
    `tmux new-window -a -P -F '#{window_id}' -t ${quoteWord("=" + session + ":")}` +
    (dir ? ` -c ${quoteWord(dir)}` : "")
  );
}

export function renameSessionCommand(oldName: string, newName: string): string {
  return `${TMUX} rename-session -t ${sessionTarget(oldName)} -- ${quoteWord(newName)}`;
}

export function renameWindowCommand(session: string, window: WindowRef, newName: string): string {
  return `${TMUX} rename-window -t ${tmuxTarget(session, window)} -- ${quoteWord(newName)}`;
}

export function killWindowCommand(session: string, window: WindowRef): string {
  return `tmux kill-window -t ${tmuxTarget(session, window)}`;
}

export function killSessionCommand(session: string): string {
  return `tmux kill-session -t ${sessionTarget(session)}`;
}

export function captureCommand(session: string, window: WindowRef): string {
  return `tmux capture-pane -p -e -t ${tmuxTarget(session, window)} 2>/dev/null`;
}

export function listClientsCommand(session: string): string {
  return `tmux list-clients -t ${sessionTarget(session)} -F '#{client_tty}'`;
}

export function refreshClientCommand(tty: string): string {
  return `tmux refresh-client -t ${quoteWord(tty)}`;
}

/**
 * The command `attachShell` runs on its terminal in place of the login shell
 * (so nothing reaches the shell's history, and the channel ends when tmux
 * does). sh reads the script from a pipe, so tmux takes its terminal from
 * standard error, which is the channel's terminal. `-u`: the client is UTF-8
 * whatever the server's locale, as the page's terminal is.
 */
export function attachLine(session: string): string {
  const script =
    `${PATH_PREFIX}; export PATH; export TERM=xterm-256color; ` +
    `exec tmux -u attach -t ${sessionTarget(session)} <&2`;
  return shellNeutralLine(script);
}

/**
 * What tmux writes to its client's terminal when it takes it over (the
 * alternate screen): from then on keys reach tmux, not a shell's line
 * discipline.
 */
export const TMUX_OWNS_TERMINAL = "\x1b[?1049h";

/** Types text into one window's active pane, whatever its clients show. */
export function sendKeysCommand(session: string, window: WindowRef, text: string): string {
  return `tmux send-keys -t ${tmuxTarget(session, window)} -l -- ${quoteWord(text)}`;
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
    .map((line) => line.replace(/\r$/, ""))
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

/**
 * The window listing's answer; a non-numeric index reads as 0. With the id
 * field last, the fields are read from both ends, so a name may hold "|||".
 */
export function parseWindows(answer: string): RemoteWindow[] {
  return fieldLines(answer).map((f) => {
    const index = parseLeadingInt(f[0] ?? "");
    const last = f[f.length - 1];
    const withId = f.length >= 4 && /^@\d+$/.test(last);
    const window: RemoteWindow = {
      index: Number.isNaN(index) ? 0 : index,
      name: withId ? f.slice(1, -2).join("|||") : (f[1] ?? ""),
      active: (withId ? f[f.length - 2] : (f[2] ?? "")) === "1",
    };
    if (withId) window.id = last;
    return window;
  });
}

/** The client terminals of `list-clients`: lines at LF, CR dropped, trimmed, non-empty. */
export function parseClientTtys(answer: string): string[] {
  return answer
    .split("\n")
    .map((line) => line.replace(/\r$/, "").trim())
    .filter((line) => line !== "");
}
