// The fake platform with the dialog and notification commands answered as
// told, installed as the host.
import { nativePlatform, setPlatform } from "../../platform";
import { fakePlatform, type RecordedCall } from "../../platform/testing/fakePlatform";

export interface FakeHost {
  calls: RecordedCall[];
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
  const fake = fakePlatform({
    answers: {
      "plugin:dialog|message": () => answers.dialog ?? "Cancel",
      "plugin:notification|is_permission_granted": () => answers.granted ?? true,
      "plugin:notification|request_permission": () => answers.request ?? "denied",
      "plugin:notification|notify": () => {
        if (failNotify > 0) {
          failNotify--;
          throw "notification service unavailable";
        }
        shownCount++;
        wake();
        return null;
      },
    },
  });
  setPlatform(fake);
  return {
    calls: fake.calls,
    shown: () => fake.callsOf("plugin:notification|notify").map((args) => [args.title, args.body]),
    whenShown: (n) =>
      new Promise<void>((done) => {
        waiters.add({ n, done });
        wake();
      }),
    count: (cmd) => fake.callsOf(cmd).length,
    restore: () => setPlatform(nativePlatform),
  };
}
