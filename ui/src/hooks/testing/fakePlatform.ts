// A host for tests that records every command and answers the dialog and
// notification ones as told.

import { nativePlatform, setPlatform, type Platform } from "../../platform";

export interface FakeHost {
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** The notifications shown, as [title, body]. */
  shown(): [unknown, unknown][];
  /** Settles once `n` notifications have been shown (at once when they have). */
  whenShown(n: number): Promise<void>;
  count(cmd: string): number;
  restore(): void;
}

export interface FakeHostAnswers {
  dialog?: "Ok" | "Cancel";
  granted?: boolean;
  request?: "granted" | "denied";
  /** Makes the next `n` notify calls fail. */
  failNotify?: number;
}

export function installFakeHost(answers: FakeHostAnswers = {}): FakeHost {
  const calls: FakeHost["calls"] = [];
  let failNotify = answers.failNotify ?? 0;
  let shownCount = 0;
  const waiters = new Set<{ n: number; done: () => void }>();
  const wake = () => {
    for (const w of [...waiters]) {
      if (shownCount >= w.n) {
        waiters.delete(w);
        w.done();
      }
    }
  };
  const fake: Platform = {
    isDesktop: true,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      switch (cmd) {
        case "plugin:dialog|message":
          return (answers.dialog ?? "Cancel") as T;
        case "plugin:notification|is_permission_granted":
          return (answers.granted ?? true) as T;
        case "plugin:notification|request_permission":
          return (answers.request ?? "denied") as T;
        case "plugin:notification|notify":
          if (failNotify > 0) {
            failNotify--;
            throw "notification service unavailable";
          }
          shownCount++;
          wake();
          return null as T;
        default:
          throw `Command ${cmd} not found`;
      }
    },
    listen: async () => () => {},
  };
  setPlatform(fake);
  return {
    calls,
    shown: () =>
      calls
        .filter((c) => c.cmd === "plugin:notification|notify")
        .map((c) => [c.args.title, c.args.body]),
    whenShown: (n) =>
      new Promise<void>((done) => {
        waiters.add({ n, done });
        wake();
      }),
    count: (cmd) => calls.filter((c) => c.cmd === cmd).length,
    restore: () => setPlatform(nativePlatform),
  };
}
