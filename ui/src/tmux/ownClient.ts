// Our tmux client, as remote and local tabs share it: it attaches to a
// session of our own grouped with the user's session (so it has a current
// window of its own: the user's other clients and ours never move each
// other), and it counts as ready only once tmux lists it in that session,
// whatever the user's configuration makes tmux send to the terminal. The
// callers run the commands (over SSH, or on the local tmux server).
import { OWN_SESSION_PREFIX } from "./ownSessions";

/** An exact target for one of our sessions (its name has no ":" "." or "$"). */
export function ownTarget(own: string, window?: string | number): string {
  if (!own.startsWith(OWN_SESSION_PREFIX)) throw `not one of our sessions: ${own}`;
  return "=" + own + ":" + (window === undefined ? "" : String(window));
}

/**
 * The tmux arguments (one command line for one client) that attach the
 * client to a new session `own` grouped with the user's session, `group`:
 * that session's id ("$3"), which no session's name can be read as. The
 * caller finds the id from the session's exact name (or its listed id and
 * server pid), so a name like "$0" or a stale id never names another session.
 * has-session first: new-session -t with a group that is not there would make
 * a new session running a shell. Our session ends when our client leaves
 * (destroy-unattached), and our client leaves when our session ends
 * (detach-on-destroy), so tmux never moves it into another session. The
 * options are set on our session only.
 */
export function ownAttachArgs(group: string, own: string, window?: string | number): string[] {
  const args = [
    "has-session",
    "-t",
    group,
    ";",
    "new-session",
    "-t",
    group,
    "-s",
    own,
    ";",
    "set-option",
    "-t",
    ownTarget(own),
    "destroy-unattached",
    "on",
    ";",
    "set-option",
    "-t",
    ownTarget(own),
    "detach-on-destroy",
    "on",
  ];
  if (window !== undefined) args.push(";", "select-window", "-t", ownTarget(own, window));
  return args;
}

/** A session id ("$3") as the group of `ownClientScript`; anything else is refused. */
export function sessionIdWord(id: string): string {
  if (!/^\$\d+$/.test(id)) throw `not a session id: ${id}`;
  return shWord(id);
}

/** One single-quoted POSIX sh word. */
function shWord(value: string): string {
  return "'" + value.replace(/'/g, "'\\''") + "'";
}

/**
 * A POSIX sh command that runs beside our client, in the background, and
 * ends our session once it is the last of its group: the user's session was
 * killed, and ours would keep its windows (and their programs) running. It
 * waits at most 10 s for our session to appear, and ends with it.
 */
export function ownWatcher(own: string): string {
  const session = shWord(ownTarget(own).slice(0, -1));
  const pane = shWord(ownTarget(own));
  return (
    `(n=0; until tmux has-session -t ${session} 2>/dev/null; do ` +
    `n=$((n+1)); [ "$n" -gt 40 ] && exit 0; sleep 0.25; done; ` +
    `while sleep 1; do ` +
    `g=$(tmux display-message -p -t ${pane} '#{session_group_size}' 2>/dev/null) || exit 0; ` +
    `[ "$g" = 1 ] && { tmux kill-session -t ${session}; exit 0; }; ` +
    `done) </dev/null >/dev/null 2>&1 &`
  );
}

/**
 * The sh script that starts the watcher and then becomes our client, attached
 * to `own` in the group of the user's session showing `window`. `group` is an
 * sh word that expands to that session's id: `sessionIdWord(id)`, or a
 * variable the lines before set (the remote attach line's "$s").
 */
export function ownClientScript(own: string, group: string, window?: string | number): string {
  // A placeholder no tmux argument is: the group word goes in unquoted.
  const slot = "\0group";
  const words = ownAttachArgs(slot, own, window).map((a) => (a === slot ? group : shWord(a)));
  return `${ownWatcher(own)} exec tmux -u ${words.join(" ")}`;
}

/** The format of `ownClientsArgs`' lines. */
const CLIENT_FORMAT = "#{client_pid}|||#{client_flags}";

/** Lists the clients of our session: one line each, as `parseOwnClients` reads it. */
export function ownClientsArgs(own: string): string[] {
  // A session target, not a pane: list-clients takes `=name` as it is.
  return ["list-clients", "-t", ownTarget(own).slice(0, -1), "-F", CLIENT_FORMAT];
}

export interface OwnClient {
  pid: number;
  /** tmux has read a focus-in after the last focus-out it read from the client. */
  focused: boolean;
}

/** The clients `ownClientsArgs` listed; tmux's error text (no such session) lists none. */
export function parseOwnClients(answer: string): OwnClient[] {
  const out: OwnClient[] = [];
  for (const raw of answer.split("\n")) {
    const [pid, flags] = raw.replace(/\r$/, "").split("|||");
    if (flags === undefined || !/^\d+$/.test(pid)) continue;
    out.push({ pid: Number(pid), focused: flags.split(",").includes("focused") });
  }
  return out;
}

/**
 * What a terminal sends when it loses and regains focus. tmux reads them in
 * order with the keys before them and shows the result in the client's
 * flags: a focus-out seen there means every byte written before it has been
 * read by tmux, into the window that was current then.
 */
export const FOCUS_OUT = "\x1b[O";
export const FOCUS_IN = "\x1b[I";

/** The start of an attach's error when tmux ended before it took the terminal; its last line follows. */
export const TMUX_ENDED = "tmux ended: ";
/** The error of an attach whose tmux never listed our client. */
export const TMUX_NOT_TAKEN = "tmux did not take the terminal";

/** How often the waits below ask tmux, in milliseconds. */
export const POLL_MS = 40;

export type Outcome = "yes" | "timeout" | "aborted" | "gone";

export interface WaitOptions {
  timeoutMs: number;
  signal?: AbortSignal;
  /** The client has ended (its terminal closed): nothing more to wait for. */
  ended?: () => boolean;
  /** Hands over a function that asks tmux again at once (the client printed something). */
  nudge?: (wake: () => void) => void;
}

/**
 * Asks `probe` until it reports our client in the state wanted: `clients` is
 * the listing (null when it could not be read this time). Ends early with
 * "gone" when `ended()` says the client has ended, and "aborted" on `signal`.
 */
export async function untilClient(
  probe: () => Promise<OwnClient[] | null>,
  wanted: (clients: OwnClient[]) => boolean,
  options: WaitOptions,
): Promise<Outcome> {
  const deadline = Date.now() + options.timeoutMs;
  let wake: () => void = () => {};
  let woken = false;
  options.nudge?.(() => {
    woken = true;
    wake();
  });
  for (;;) {
    if (options.signal?.aborted) return "aborted";
    if (options.ended?.()) return "gone";
    woken = false;
    const clients = await probe().catch(() => null);
    if (options.signal?.aborted) return "aborted";
    if (options.ended?.()) return "gone";
    if (clients !== null && wanted(clients)) return "yes";
    if (Date.now() >= deadline) return "timeout";
    if (woken) continue;
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, POLL_MS);
      wake = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    wake = () => {};
  }
}

/** Our client is there: tmux has it attached, its terminal in tmux's hands. */
export const attached = (clients: OwnClient[]) => clients.length > 0;

/** tmux has read the focus-out written last (or our client is gone: nothing is left to read). */
export const readUpToFocusOut = (clients: OwnClient[]) => clients.every((c) => !c.focused);

/** tmux has read the focus-in written last (or our client is gone). */
export const readUpToFocusIn = (clients: OwnClient[]) => clients.every((c) => c.focused);
