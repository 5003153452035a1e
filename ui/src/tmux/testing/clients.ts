// Which tmux clients show a session: shared with the end-to-end tests.
export { clientsShowing, shownSessions } from "../../../../tests/support/tmux_clients.mjs";
