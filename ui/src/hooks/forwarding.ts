// The page's one forward store, for the relay this build names, and the gate
// that turns it on while the user has a hook token.
import { compiledIn, notifyHookUrl, type Backend } from "../backend";
import { gateForwards, type ForwardGate } from "./forwardGate";
import { forwardPlan, RelayForwards } from "./relayForward";

export const relayForwards = new RelayForwards(
  forwardPlan(notifyHookUrl, compiledIn.kind === "relay" ? compiledIn.relayUrl : undefined),
);

let gate: ForwardGate | null = null;

/** Follows the backend's user and tokens for `relayForwards` (once, at start). */
export function startForwardGate(backend: Backend, hooksOff: () => boolean): void {
  gate?.stop();
  gate = gateForwards(backend, relayForwards, hooksOff);
}

/** The hooks page's token count after each list. */
export function hookTokensListed(count: number): void {
  gate?.tokensListed(count);
}
