// The page's one forward store, for the relay this build names.
import { compiledIn, notifyHookUrl } from "../backend";
import { forwardPlan, RelayForwards } from "./relayForward";

export const relayForwards = new RelayForwards(
  forwardPlan(notifyHookUrl, compiledIn.kind === "relay" ? compiledIn.relayUrl : undefined),
);
