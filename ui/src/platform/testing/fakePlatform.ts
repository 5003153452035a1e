// The Platform the tests install in place of the host: it records every
// command call, answers them from the test's functions (or passes them on to
// a real platform underneath), and lets the test emit events.
import type { EventHandler, Platform, UnlistenFn } from "../index";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers one command: a value, a promise, or a throw (the call then fails with it). */
export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakePlatformOptions {
  /** Answers by command name; more may be added later through `answers`. */
  answers?: Record<string, Answer>;
  /** Answers the commands `answers` does not name (by default they go to `inner`). */
  otherwise?: (cmd: string, args: Record<string, unknown>) => unknown;
  /**
   * A platform underneath: the commands not answered here reach it, and its
   * events reach the listeners too. Without it (and `otherwise`) they fail as
   * the host fails a command it does not have.
   */
  inner?: Platform | null;
  /**
   * Runs before a call goes on; a promise it gives holds the call back
   * (latency on one command, or a failure when it rejects).
   */
  before?: (cmd: string, args: Record<string, unknown>) => Promise<void> | void;
}

export interface FakePlatform extends Platform {
  calls: RecordedCall[];
  answers: Record<string, Answer>;
  /** The arguments of the recorded calls of one command. */
  callsOf(cmd: string): Record<string, unknown>[];
  /** The names of the commands called, in order. */
  commands(): string[];
  /** Answers `cmd` with `fn` from now on. */
  handle(cmd: string, fn: Answer): void;
  /** Hands `payload` to this platform's own listeners of `event`. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function fakePlatform(options: FakePlatformOptions = {}): FakePlatform {
  const { inner, otherwise, before } = options;
  const calls: RecordedCall[] = [];
  const answers: Record<string, Answer> = { ...options.answers };
  const listeners = new Set<{ event: string; handler: EventHandler }>();

  const answer = <T>(cmd: string, args: Record<string, unknown>): Promise<T> => {
    const own = answers[cmd];
    if (!own && !otherwise && inner) return inner.invoke<T>(cmd, args);
    try {
      if (own) return Promise.resolve(own(args) as T);
      if (otherwise) return Promise.resolve(otherwise(cmd, args) as T);
    } catch (e) {
      return Promise.reject(e);
    }
    return Promise.reject(`Command ${cmd} not found`);
  };

  return {
    isDesktop: true,
    calls,
    answers,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    commands: () => calls.map((c) => c.cmd),
    handle: (cmd, fn) => void (answers[cmd] = fn),
    emit(event, payload) {
      for (const l of [...listeners]) if (l.event === event) l.handler(payload);
    },
    listenerCount: (event) => [...listeners].filter((l) => l.event === event).length,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const held = before?.(cmd, args);
      if (held) return held.then(() => answer<T>(cmd, args));
      return answer<T>(cmd, args);
    },
    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const entry = { event, handler: handler as EventHandler };
      listeners.add(entry);
      const stopInner = inner ? await inner.listen(event, handler) : () => {};
      return () => {
        listeners.delete(entry);
        stopInner();
      };
    },
  };
}

/**
 * A fake over a real platform (a bridge): records every call and passes on
 * those that `answers` does not answer.
 */
export function recordingPlatform(
  inner: Platform | null,
  answers: Record<string, Answer> = {},
  before?: FakePlatformOptions["before"],
): FakePlatform {
  return fakePlatform({ inner, answers, before });
}

export type RecordingPlatform = FakePlatform;
