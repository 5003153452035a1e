// The signed-in user's newest hook events for the page's life: a list the hooks
// screen shows, and a desktop notification for each event that arrives after
// the listener started.

import { getBackend, type Backend, type HookEvent, type Unsubscribe } from "../backend";
import { createHookNotifier, type HookNotifier } from "./notifications";

export type HookEventsListener = (events: HookEvent[]) => void;

export interface HookEventFeed {
  subscribeHookEvents(listener: HookEventsListener): Unsubscribe;
  /** Follows the sign-in state; a second call does nothing. */
  startHookEventListener(): void;
  /** Ends the following (tests; the page's own feed runs for the page's life). */
  stop(): void;
}

export function createHookEventFeed(
  backend: () => Backend = getBackend,
  notifier: HookNotifier = createHookNotifier(),
): HookEventFeed {
  let recent: HookEvent[] = [];
  const listeners = new Set<HookEventsListener>();
  let started = false;
  let followed: string | null = null;
  let stopCollection: Unsubscribe | null = null;
  let stopAuth: Unsubscribe | null = null;

  const publish = (events: HookEvent[]) => {
    recent = events;
    for (const listener of [...listeners]) listener(recent);
  };

  const follow = (uid: string | null) => {
    if (uid === followed) return;
    stopCollection?.();
    stopCollection = null;
    followed = uid;
    publish([]);
    if (uid === null) return;
    let first = true;
    // An answer that raced the stop of its listener must not touch the new user's list.
    let live = true;
    const stop = backend().listenHookEvents(
      uid,
      ({ events, added }) => {
        if (!live) return;
        if (!first) for (const event of added) void notifier.showHookNotification(event);
        first = false;
        publish(events.slice(0, 50));
      },
      (err) => {
        if (live) console.warn("[hookEvents] snapshot error:", err);
      },
    );
    stopCollection = () => {
      live = false;
      stop();
    };
  };

  return {
    subscribeHookEvents(listener) {
      listeners.add(listener);
      listener(recent);
      return () => {
        listeners.delete(listener);
      };
    },
    startHookEventListener() {
      if (started) return;
      started = true;
      stopAuth = backend().onAuthStateChanged((user) => follow(user?.uid ?? null));
    },
    stop() {
      stopAuth?.();
      stopAuth = null;
      stopCollection?.();
      stopCollection = null;
    },
  };
}

const feed = createHookEventFeed();

export const subscribeHookEvents = feed.subscribeHookEvents;
export const startHookEventListener = feed.startHookEventListener;
