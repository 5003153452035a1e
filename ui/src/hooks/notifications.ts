// Desktop notifications for hook events.

import { isPermissionGranted, requestPermission, sendNotification } from "../platform";
import type { HookEvent } from "../backend";

export const HOOK_NOTIFICATION_TITLE = "Claude Code";

/** The notification body for an event. */
export function hookNotificationText(event: string, payload: Record<string, unknown>): string {
  switch (event) {
    case "Stop":
      return "処理が完了しました";
    case "SubagentStop":
      return "サブエージェントが完了しました";
    case "Notification":
      return typeof payload.message === "string" ? payload.message : "確認が必要です";
    default:
      return event;
  }
}

/** The web view's own permission state, when it has decided one. */
function webViewPermission(): boolean | undefined {
  const state = typeof Notification === "undefined" ? undefined : Notification.permission;
  return state === "granted" || state === "denied" ? state === "granted" : undefined;
}

async function workOutPermission(): Promise<boolean> {
  try {
    const decided = webViewPermission();
    if (decided !== undefined) return decided;
    if (await isPermissionGranted()) return true;
    return (await requestPermission()) === "granted";
  } catch {
    return false;
  }
}

export interface HookNotifier {
  /**
   * Concurrent calls share one question. A grant, or the web view's own
   * decision, holds for the page's life; a host that says no is asked again
   * at the next call, since its answer is only whether a notification
   * service is on the bus right now (a daemon may start later).
   */
  ensureNotificationPermission(): Promise<boolean>;
  showHookNotification(event: HookEvent): Promise<void>;
}

export function createHookNotifier(): HookNotifier {
  let permission: Promise<boolean> | null = null;
  const ensureNotificationPermission = () => {
    if (permission) return permission;
    const asking = workOutPermission();
    permission = asking;
    void asking.then((granted) => {
      if (!granted && webViewPermission() === undefined && permission === asking) permission = null;
    });
    return asking;
  };
  return {
    ensureNotificationPermission,
    async showHookNotification({ event, payload }) {
      if (!(await ensureNotificationPermission())) return;
      try {
        await sendNotification({
          title: HOOK_NOTIFICATION_TITLE,
          body: hookNotificationText(event, payload),
        });
      } catch (err) {
        console.warn("[hookEvents] sendNotification failed", err);
      }
    },
  };
}
