/**
 * Sessions Orvella makes on a tmux server for its own clients (one per
 * attached tab's session, grouped with the user's session so that our client
 * has a current window of its own). They are ours, not the user's: discovery
 * hides them, busy marks skip them, and nothing the user picks names them.
 */
export const OWN_SESSION_PREFIX = "__plovrin-";

/** Whether a session name is one of ours (see OWN_SESSION_PREFIX). */
export function isOwnSession(name: string): boolean {
  return name.startsWith(OWN_SESSION_PREFIX);
}
