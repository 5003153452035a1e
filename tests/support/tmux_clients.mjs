// Which tmux clients show a session, read back with tmux's own listing: a
// client attached to it, or to one of our sessions grouped with it (ours are
// named "__plovrin-…", ui/src/tmux/ownSessions.ts). The polls' control-mode
// client shows nothing and is left out. Shared by the interface's tests and
// the end-to-end tests; `tmux` runs tmux on the server in question.

/** The terminals of the clients showing `session`, one a line ("" when none). */
export function clientsShowing(tmux, session) {
  return tmux(
    "list-clients",
    "-F",
    "#{session_name}|||#{session_group}|||#{client_tty}|||#{client_control_mode}",
  )
    .split("\n")
    .map((line) => line.split("|||"))
    .filter(
      ([name, group, , control]) => control === "0" && (name === session || group === session),
    )
    .map((fields) => fields[2])
    .join("\n");
}

/** The names of the sessions clients are attached to, the user's named as they are, ours by their group. */
export function shownSessions(tmux) {
  return tmux("list-clients", "-F", "#{?client_control_mode,,#{session_name}|||#{session_group}}")
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => {
      const [name, group] = line.split("|||");
      return name.startsWith("__plovrin-") ? group : name;
    })
    .join("\n");
}
