// A Platform that forwards to another one and records every command call;
// commands named in `answers` are answered by those functions instead.
import type { EventHandler, Platform, UnlistenFn } from "../../platform";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface RecordingPlatform extends Platform {
  calls: RecordedCall[];
  /** The recorded calls of one command. */
  callsOf(cmd: string): Record<string, unknown>[];
}

/**
 * `answers` answer the commands they name in place of `inner`; `before`, when
 * given, runs before a call goes on (a promise it gives holds the call back:
 * latency on one command, or a failure when it rejects).
 */
export function recordingPlatform(
  inner: Platform | null,
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {},
  before?: (cmd: string, args: Record<string, unknown>) => Promise<void> | void,
): RecordingPlatform {
  const calls: RecordedCall[] = [];
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    isDesktop: true,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const held = before?.(cmd, args);
      if (held) return held.then(() => forward<T>(cmd, args));
      return forward<T>(cmd, args);
    },
    listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      if (!inner) return Promise.resolve(() => {});
      return inner.listen(event, handler);
    },
  };

  function forward<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
    const answer = answers[cmd];
    if (answer) {
      try {
        return Promise.resolve(answer(args) as T);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    if (!inner) return Promise.reject(`Command ${cmd} not found`);
    return inner.invoke<T>(cmd, args);
  }
}
