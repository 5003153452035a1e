export { AccountNoticeLines, HookAccountBanner, useAccountNotice } from "./AccountNotice";
export { HookSettings } from "./HookSettings";
export {
  createHookEventFeed,
  startHookEventListener,
  subscribeHookEvents,
  type HookEventFeed,
  type HookEventsListener,
} from "./recentEvents";
export { createHookNotifier, hookNotificationText, type HookNotifier } from "./notifications";
export { buildHooksSnippet, hookCommandLine, maskToken, shellQuote } from "./snippet";
