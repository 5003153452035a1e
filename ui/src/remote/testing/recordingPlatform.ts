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

export function recordingPlatform(
  inner: Platform | null,
  answers: Record<string, (args: Record<string, unknown>) => unknown> = {},
): RecordingPlatform {
  const calls: RecordedCall[] = [];
  return {
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    isDesktop: true,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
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
    },
    listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      if (!inner) return Promise.resolve(() => {});
      return inner.listen(event, handler);
    },
  };
}
