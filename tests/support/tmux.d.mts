export interface PrivateTmux {
  /** The server's TMUX_TMPDIR. */
  dir: string;
  /** Runs tmux against the server; throws when tmux fails. */
  tmux(...args: string[]): string;
  /** Ends the server and removes `dir`. */
  stop(): void;
}

/**
 * A tmux server of the caller's own in a new directory named from `prefix`;
 * `env` goes to every tmux call (and to the sessions it starts), `args`
 * before each call's own (`-u`, `-f file`).
 */
export function privateTmux(
  prefix: string,
  options?: { env?: Record<string, string>; args?: string[] },
): PrivateTmux;
