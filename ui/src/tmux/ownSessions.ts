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

/**
 * A new name for one of our sessions: unique on the server whoever else
 * attaches from elsewhere (another Orvella, another tab), and made only of
 * letters, digits and "-", so no tmux target reads it as anything but a name.
 */
export function newOwnSessionName(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return OWN_SESSION_PREFIX + [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}
