export { AccountNoticeLines, HookAccountBanner, useAccountNotice } from "./AccountNotice";
export { HookSettings } from "./HookSettings";
export { ForwardSection, forwardNote } from "./ForwardStatus";
export { hookTokensListed, relayForwards, startForwardGate } from "./forwarding";
export { gateForwards, type ForwardGate } from "./forwardGate";
export {
  forwardPlan,
  RelayForwards,
  useForwardStatuses,
  type ForwardPlan,
  type ForwardPool,
  type ForwardState,
  type ForwardStatus,
} from "./relayForward";
export {
  createHookEventFeed,
  startHookEventListener,
  subscribeHookEvents,
  type HookEventFeed,
  type HookEventsListener,
} from "./recentEvents";
export { createHookNotifier, hookNotificationText, type HookNotifier } from "./notifications";
export { buildHooksSnippet, hookCommandLine, maskToken, shellQuote } from "./snippet";
