// The remote command lines and the parsers of their answers.
//
// Every line is a POSIX sh script. What reaches the server is that script
// base64-encoded and piped to sh (`shellNeutralLine`): the user's login shell
// (sh, bash, zsh, fish, tcsh…) only sees `echo`, a word of [A-Za-z0-9+/=] and
// two pipes, which every shell runs the same way, interactive or not. Inside
// the script every outside value (session name, window name, directory,
// terminal path) is one single-quoted POSIX word (`quoteWord`).
//
// Targets name no other session, whatever the names: tmux reads any session
// target that begins with "$" as a session id ("=$0" is the session $0, not
// the session named "$0"), a name may be a client's terminal, and after a
// server restart ids start again at $0 and @0. So every command first finds
// its session among `list-sessions` by comparing in sh (`findSession`): by
// id and server pid when the tab has them (a renamed session is still found,
// a restarted server's sessions are not), else by exact name. tmux is then
// given that id, and a window as id and window ("$3:@7"), which tmux refuses
// when the window is not in that session. Names given as the last argument
// follow `--`, so one that starts with "-" is not read as a flag.
import { OWN_SESSION_PREFIX } from "../tmux/ownSessions";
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

/** A word every login shell passes on unchanged (base64 text). */
const NEUTRAL_WORD = /^[A-Za-z0-9+/][A-Za-z0-9+/=]*$/;

/**
 * The line that makes any login shell hand `script` to sh unchanged; `data`,
 * base64 words, reach the script as "$1", "$2"… without being encoded again.
 */
export function shellNeutralLine(script: string, data?: string | string[]): string {
  const words = data === undefined ? [] : typeof data === "string" ? [data] : data;
  if (words.some((w) => !NEUTRAL_WORD.test(w))) throw "not base64";
  // "--": a word that begins with "+" is not one of sh's options.
  return (
    `echo ${base64Utf8(script)} | base64 -d | sh` +
    (data === undefined ? "" : ` -s -- ${words.join(" ")}`)
  );
}

/**
 * The longest line `exec` sends. The server's login shell gets the line as
 * one argument (`-c`), and Linux takes at most 128 KiB an argument; sshd
 * drops the whole connection for a request far beyond that.
 */
export const EXEC_LINE_MAX = 128 * 1024 - 1;

/** The error of a line too long to send. */
export const tooLongMessage = (length: number) =>
  `Command too long for the server: ${Math.ceil(length / 1024)} KiB (at most ${Math.floor(EXEC_LINE_MAX / 1024)} KiB)`;

export const PATH_PREFIX = 'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"';

// What the login shell prints before our script runs (a banner from the
// user's rc files, a message of its own) is not part of the answer: the
// script prints a start line before the command and an end line with its
// exit status after it, and only what lies between them is read.
export const ANSWER_START = "--plvr-answer-start--";
export const ANSWER_END = "--plvr-answer-end--";

/**
 * The line `exec` sends for a command: the PATH assignment, then the command
 * in a subshell (an `exit` in it still leaves the end line) with its input
 * closed (sh reads its script from the same pipe) and its standard error on
 * standard output (one stream keeps their order), framed by the answer lines.
 */
export function withPath(command: string, data?: string | string[]): string {
  return shellNeutralLine(
    `${PATH_PREFIX}; export PATH; printf '%s\\n' '${ANSWER_START}'; (\n${command}\n) </dev/null 2>&1; ` +
      `printf '\\n%s %s\\n' '${ANSWER_END}' "$?"`,
    data,
  );
}

/** The answer of one `exec` line: what the command printed and its exit status. */
export interface Answer {
  output: string;
  status: number;
}

/**
 * Reads the command's answer out of everything the server sent; an error text
 * when the script never ran (the login shell could not start it) or its
 * answer was cut off.
 */
export function parseAnswer(raw: string): Answer | { error: string; ranNothing?: true } {
  const start = raw.indexOf(ANSWER_START + "\n");
  if (start < 0) return { error: notRun(raw), ranNothing: true };
  const from = start + ANSWER_START.length + 1;
  const end = raw.lastIndexOf("\n" + ANSWER_END + " ");
  const status = end < from ? null : /^(\d+)\n/.exec(raw.slice(end + ANSWER_END.length + 2));
  if (!status) return { error: "The server's answer ended early" };
  return { output: raw.slice(from, end), status: parseInt(status[1], 10) };
}

/** Why the server ran nothing: what it is missing, or what its shell said. */
function notRun(raw: string): string {
  const said = raw.trim();
  if (/base64/.test(said) && /not found|no such file/i.test(said))
    return "The server has no base64 command: it is needed to run commands there";
  if (said === "") return "The server did not run the command";
  return "The server did not run the command: " + said.slice(-200);
}

/** The error text of an `exec` that was not answered within `seconds`. */
export function execTimeoutMessage(seconds: number, command: string): string {
  return `exec timed out after ${seconds}s: ` + command.slice(0, 60);
}

/** The tmux session a client creates on its server: "plvr-" + server id. */
export function tmuxSessionName(serverId: string): string {
  return "plvr-" + serverId;
}

/**
 * A tmux session as a listing found it. `id` ("$3") names it whatever it is
 * called now; `pid`, its server's process, tells a restarted server (whose
 * ids start again) from the one the id came from. A ref with a name only is
 * found by exact name.
 */
export interface SessionRef {
  name: string;
  id?: string;
  pid?: string;
}

/** A session by ref, or by name alone. */
export type SessionLike = SessionRef | string;

const SESSION_ID = /^\$\d+$/;
const WINDOW_ID = /^@\d+$/;
const PID = /^\d+$/;

export const refOf = (session: SessionLike): SessionRef =>
  typeof session === "string" ? { name: session } : session;

// -u: tmux writes UTF-8 (tabs and non-ASCII names unchanged) whatever the
// server's locale; without it a client with no UTF-8 locale gets "_" for them.
const TMUX = "LANG=en_US.UTF-8 tmux -u";

/** The text a command prints when the server's tmux has restarted since the listing. */
export const restartedMessage = (name: string) =>
  `tmux has restarted since session ${name} was listed: it is gone`;

/** The text a command prints when its session is not there. */
export const noSessionMessage = (name: string) => `can't find session: ${name}`;

/**
 * Lines that set "$s" to the session's id, or print why there is none and
 * exit 1. The session is taken from `list-sessions` and compared here, never
 * looked up by tmux from a name.
 */
export function findSession(session: SessionLike): string {
  const ref = refOf(session);
  const byId = ref.id !== undefined && SESSION_ID.test(ref.id);
  const pid = byId && ref.pid !== undefined && PID.test(ref.pid) ? ref.pid : null;
  const match = byId
    ? `[ "$i" = ${quoteWord(ref.id!)} ]` + (pid ? ` && [ "$p" = ${pid} ]` : "")
    : `[ "$n" = ${quoteWord(ref.name)} ]`;
  return [
    `s=$(${TMUX} list-sessions -F '#{pid} #{session_id} #{session_name}' 2>/dev/null | {`,
    "  seen=",
    "  while IFS= read -r l; do p=${l%% *}; r=${l#* }; i=${r%% *}; n=${r#* }",
    pid ? `    [ "$p" = ${pid} ] && seen=1` : "    seen=1",
    `    if ${match}; then printf '%s\\n' "$i"; exit 0; fi`,
    "  done",
    '  [ -n "$seen" ] || echo restarted',
    "})",
    "case $s in",
    "  '$'*) ;;",
    `  restarted) printf '%s\\n' ${quoteWord(pid ? restartedMessage(ref.name) : noSessionMessage(ref.name))}; exit 1 ;;`,
    `  *) printf '%s\\n' ${quoteWord(noSessionMessage(ref.name))}; exit 1 ;;`,
    "esac",
  ].join("\n");
}

/** A window of "$s": its id, or (ids stored by earlier versions) its index. */
function windowOfS(window: WindowRef): string {
  if (typeof window === "string") {
    if (!WINDOW_ID.test(window)) throw `not a window id: ${window}`;
    return `"$s:${window}"`;
  }
  return `"$s:${num(window)}"`;
}

/** The session itself ("$s", after `findSession`). */
export const SESSION = '"$s"';
/** The session's current window ("$s:"). */
export const CURRENT_WINDOW = '"$s:"';

/** A command on one session: find it, then run `body` with "$s" set. */
const onSession = (session: SessionLike, body: string) => `${findSession(session)}\n${body}`;

// The listings' formats, read by parseSessions, parseWindows and
// applyActivityReport; the exec lines and the control client both use them.
// A session line ends with its id and its server's pid, so either road gives
// the tabs what their commands find the session by.
export const SESSION_FORMAT =
  "#{session_name}|||#{session_windows}|||#{session_attached}|||#{session_id}|||#{pid}";
export const WINDOW_FORMAT = "#{window_index}|||#{window_name}|||#{window_active}|||#{window_id}";
export const ACTIVITY_FORMAT = "#{session_name}\t#{window_index}\t#{window_activity}\t#{window_id}";

export function listSessionsCommand(): string {
  return `${TMUX} list-sessions -F '${SESSION_FORMAT}' 2>/dev/null`;
}

export function listWindowsCommand(session: SessionLike): string {
  return onSession(session, `${TMUX} list-windows -t ${SESSION} -F '${WINDOW_FORMAT}' 2>/dev/null`);
}

// Every session with its windows in one answer: each line begins with its
// session's id ("$3:"), so no name is written into a command and the windows
// of all sessions come from one `list-windows -a`.
const BY_SESSION = "#{session_id}:";
/** The two tmux commands of a whole listing (for the control client; no shell). */
export const LISTING_TMUX_COMMANDS = [
  `list-sessions -F '${BY_SESSION}${SESSION_FORMAT}'`,
  `list-windows -a -F '${BY_SESSION}${WINDOW_FORMAT}'`,
] as const;
const LISTING_SPLIT = "--plvr-listing-windows--";

/** The same listing as one exec line; a server without tmux lists nothing. */
export function listingCommand(): string {
  const [sessions, windows] = LISTING_TMUX_COMMANDS;
  return (
    `${TMUX} ${sessions} 2>/dev/null; printf '%s\\n' '${LISTING_SPLIT}'; ` +
    `${TMUX} ${windows} 2>/dev/null; true`
  );
}

/** The activity report's tmux commands: windows, then the server's own clock. */
export const ACTIVITY_TMUX_COMMANDS = [
  `list-windows -a -F '${ACTIVITY_FORMAT}'`,
  // display-message passes its text through strftime: %s is the Unix time.
  "display-message -p 'NOW=%s'",
] as const;

/**
 * The activity report as one exec line (for a server whose control client
 * does not run); its NOW line comes from the server's own clock.
 */
export const REMOTE_ACTIVITY_COMMAND = `tmux -u ${ACTIVITY_TMUX_COMMANDS[0]} 2>/dev/null; echo NOW=$(date +%s)`;

/** One session of a whole listing, with its windows in listed order. */
export interface SessionListing {
  session: RemoteSession;
  windows: RemoteWindow[];
}

function byId(text: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  for (const line of text.split("\n")) {
    const m = /^(\$\d+):(.*)$/.exec(line.replace(/\r$/, ""));
    if (!m) continue;
    const lines = out.get(m[1]) ?? [];
    lines.push(m[2]);
    out.set(m[1], lines);
  }
  return out;
}

/** The sessions (in listed order) with their windows, from the two answers. */
export function parseListing(sessionsAnswer: string, windowsAnswer: string): SessionListing[] {
  const windows = byId(windowsAnswer);
  const out: SessionListing[] = [];
  for (const [id, lines] of byId(sessionsAnswer)) {
    for (const session of parseSessions(lines.join("\n"))) {
      out.push({ session, windows: parseWindows((windows.get(id) ?? []).join("\n")) });
    }
  }
  return out;
}

/** The listing's exec answer, split where the window part begins. */
export function parseListingAnswer(answer: string): SessionListing[] {
  const at = answer.indexOf(LISTING_SPLIT + "\n");
  if (at < 0) throw "The listing's answer ended early";
  return parseListing(answer.slice(0, at), answer.slice(at + LISTING_SPLIT.length + 1));
}

export function newSessionCommand(session: string, cols: number, rows: number): string {
  return `TERM=xterm-256color tmux new-session -d -s ${quoteWord(formatLiteral(session))} -x ${num(cols)} -y ${num(rows)}`;
}

/**
 * set-option's target is a pane: the colon keeps the id a session. tmux sets
 * the option on some other window when its target is not found, so the
 * session is found first.
 */
export function windowSizeLatestCommand(session: SessionLike): string {
  return onSession(session, `tmux set-option -t ${CURRENT_WINDOW} window-size latest`);
}

export function selectWindowCommand(session: SessionLike, window: WindowRef): string {
  return onSession(session, `tmux select-window -t ${windowOfS(window)}`);
}

/** The active pane's directory; list-panes, since display-message answers for another pane when its target is gone. */
export function paneCurrentPathCommand(session: SessionLike, window: WindowRef): string {
  return onSession(
    session,
    `tmux list-panes -t ${windowOfS(window)} -f '#{pane_active}' -F '#{pane_current_path}'`,
  );
}

/**
 * Text that tmux reads as a format (a -c directory, a session or window name)
 * given so tmux takes it as it is: "##" is tmux's "#", so no "#(…)" runs and
 * no "#{…}" is replaced.
 */
export function formatLiteral(text: string): string {
  return text.replace(/#/g, "##");
}

/** Inserts a window after the session's current one; prints the new window's id. */
export function newWindowCommand(session: SessionLike, dir?: string): string {
  return onSession(
    session,
    `tmux new-window -a -P -F '#{window_id}' -t ${CURRENT_WINDOW}` +
      (dir ? ` -c ${quoteWord(formatLiteral(dir))}` : ""),
  );
}

/**
 * Why a new session name would be read as something else, or null. tmux
 * takes every session target that begins with "$" for an id.
 */
export function badSessionName(name: string): string | null {
  return name.startsWith("$")
    ? 'A session name cannot begin with "$": tmux would read it as a session id'
    : null;
}

/**
 * Renames the session and prints the name tmux stored (it writes some
 * characters its own way: "v1.2" becomes "v1_2"), following the session by
 * its id; fails when the session is not there.
 */
export function renameSessionCommand(old: SessionLike, newName: string): string {
  return onSession(
    old,
    [
      `${TMUX} rename-session -t ${SESSION} -- ${quoteWord(formatLiteral(newName))} || exit 1`,
      `${TMUX} list-sessions -f "#{==:#{session_id},$s}" -F '#{session_name}'`,
    ].join("\n"),
  );
}

export function renameWindowCommand(
  session: SessionLike,
  window: WindowRef,
  newName: string,
): string {
  return onSession(
    session,
    `${TMUX} rename-window -t ${windowOfS(window)} -- ${quoteWord(formatLiteral(newName))}`,
  );
}

export function killWindowCommand(session: SessionLike, window: WindowRef): string {
  return onSession(session, `tmux kill-window -t ${windowOfS(window)}`);
}

export function killSessionCommand(session: SessionLike): string {
  return onSession(session, `tmux kill-session -t ${SESSION}`);
}

export function captureCommand(session: SessionLike, window: WindowRef): string {
  return onSession(session, `tmux capture-pane -p -e -t ${windowOfS(window)} 2>/dev/null`);
}

export function listClientsCommand(session: SessionLike): string {
  return onSession(session, `tmux list-clients -t ${SESSION} -F '#{client_tty}'`);
}

export function refreshClientCommand(tty: string): string {
  return `tmux refresh-client -t ${quoteWord(tty)}`;
}

/**
 * The command `attachShell` runs on its terminal in place of the login shell
 * (so nothing reaches the shell's history, and the channel ends when tmux
 * does): `client`, sh lines that end by exec'ing our tmux client
 * (ui/src/tmux/ownClient.ts), run once the session is found, with "$s"
 * (`SESSION`) its id: the group our client joins is named by that id, never
 * by a name tmux could read as something else. sh reads the script from a
 * pipe, so tmux takes its terminal from standard error, which is the
 * channel's terminal. A session that is not there ends the shell with the
 * reason as its last line.
 */
export function attachLine(session: SessionLike, client: string): string {
  const script =
    `${PATH_PREFIX}; export PATH; export TERM=xterm-256color\n` +
    `${findSession(session)}\n${client} <&2`;
  return shellNeutralLine(script);
}

/** A tmux command line of our own client's commands (ui/src/tmux), each argument one quoted word. */
export function tmuxLine(args: readonly string[]): string {
  return `tmux -u ${args.map(quoteWord).join(" ")}`;
}

/** What the control client's line prints when the server has no session to attach to. */
export const CONTROL_NO_SESSIONS = "--plvr-no-sessions--";

/**
 * The command of the control client's channel (no terminal): tmux in control
 * mode attached to a session of the user's (one of ours only when there is no
 * other), as a client that changes no window's size and gets no pane output.
 * It waits for one line first, so it prints nothing before its channel is
 * known. The login shell runs sh with the script as an argument (any login
 * shell passes the quoted word and the base64 word on unchanged), so that the
 * script keeps the channel's standard input, on which tmux reads commands.
 * tmux writes through a pipe that stays open until it has gone (cat, then a
 * drain when cat's own output is cut): when the connection is cut, tmux
 * 3.3a leaves a control client whose output broke before its input ended
 * attached for good, and its server then never finishes a kill-server;
 * with the pipe, the client sees the end of its input first and leaves.
 */
export function controlLine(): string {
  const pick =
    `${TMUX} list-sessions -F '#{?#{m:${OWN_SESSION_PREFIX}*,#{session_name}},1,0} #{session_id}'` +
    " 2>/dev/null | sort | head -n 1";
  const script =
    `${PATH_PREFIX}; export PATH; IFS= read -r _ || exit 0; s=$(${pick}); ` +
    `[ -n "$s" ] || { printf '%s\\n' '${CONTROL_NO_SESSIONS}'; exit 0; }; ` +
    `LANG=en_US.UTF-8 tmux -u -C attach-session -f ignore-size,no-output -t "\${s#* }"` +
    " | { cat; cat >/dev/null; }";
  return `sh -c 'eval "$(echo "$0" | base64 -d)"' ${base64Utf8(script)}`;
}

/**
 * UTF-8 bytes of text one `send-keys` takes: tmux refuses a command above
 * 16 KiB with "command too long", and the rest of the command rides along.
 */
export const SEND_KEYS_PIECE = 8 * 1024;
/** Text bytes one send-keys `exec` carries (as base64 arguments, 4/3 as long). */
export const SEND_KEYS_PER_EXEC = 64 * 1024;

/** Splits text into pieces of at most `max` UTF-8 bytes, never inside a character. */
export function utf8Pieces(text: string, max: number): string[] {
  const pieces: string[] = [];
  let start = 0;
  let bytes = 0;
  for (let i = 0; i < text.length;) {
    const cp = text.codePointAt(i)!;
    const units = cp > 0xffff ? 2 : 1;
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > max && i > start) {
      pieces.push(text.slice(start, i));
      start = i;
      bytes = 0;
    }
    bytes += size;
    i += units;
  }
  if (start < text.length) pieces.push(text.slice(start));
  return pieces;
}

/** One `exec` of typed text: the script and its base64 pieces, typed in order. */
export interface SendKeysExec {
  command: string;
  data: string[];
}

/**
 * Types text into one window's active pane, whatever its clients show: as
 * many `exec`s as the text needs, each with pieces tmux takes, each piece's
 * answer checked (the first refusal stops the rest of that exec).
 */
export function sendKeysCommands(
  session: SessionLike,
  window: WindowRef,
  text: string,
): SendKeysExec[] {
  const target = windowOfS(window);
  const command = onSession(
    session,
    [
      'for d in "$@"; do',
      // The x keeps a trailing newline that $(…) would strip.
      '  t=$(printf %s "$d" | base64 -d; printf x) || exit 1',
      `  tmux send-keys -t ${target} -l -- "\${t%x}" || exit 1`,
      "done",
    ].join("\n"),
  );
  const execs: SendKeysExec[] = [];
  let current: string[] = [];
  let bytes = 0;
  for (const piece of utf8Pieces(text, SEND_KEYS_PIECE)) {
    const size = new TextEncoder().encode(piece).length;
    if (bytes + size > SEND_KEYS_PER_EXEC && current.length > 0) {
      execs.push({ command, data: current });
      current = [];
      bytes = 0;
    }
    current.push(base64Utf8(piece));
    bytes += size;
  }
  if (current.length > 0) execs.push({ command, data: current });
  return execs;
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

/**
 * The session listing's answer; bad entries dropped. With the id and pid
 * fields last, the fields are read from both ends, so a name may hold "|||".
 */
export function parseSessions(answer: string): RemoteSession[] {
  const out: RemoteSession[] = [];
  for (const f of fieldLines(answer)) {
    const withId = f.length >= 5 && SESSION_ID.test(f[f.length - 2]) && PID.test(f[f.length - 1]);
    const rest = withId ? f.slice(0, -2) : f;
    const name = withId ? rest.slice(0, -2).join("|||") : (f[0] ?? "");
    const windows = parseLeadingInt(rest[withId ? rest.length - 2 : 1] ?? "");
    if (name === "" || Number.isNaN(windows)) continue;
    const session: RemoteSession = {
      name,
      windows,
      attached: (rest[withId ? rest.length - 1 : 2] ?? "") === "1",
    };
    if (withId) {
      session.id = f[f.length - 2];
      session.pid = f[f.length - 1];
    }
    out.push(session);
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
