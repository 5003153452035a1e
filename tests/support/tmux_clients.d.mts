type Tmux = (...args: string[]) => string;

/** The terminals of the clients showing `session`, one a line ("" when none). */
export function clientsShowing(tmux: Tmux, session: string): string;

/** The names of the sessions clients are attached to, the user's named as they are, ours by their group. */
export function shownSessions(tmux: Tmux): string;
