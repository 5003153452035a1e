// A scripted Platform for the remote layer's unit tests: records calls,
// answers them from handlers, and lets the test emit events.
import type { EventHandler, Platform, UnlistenFn } from "../../platform";

export interface FakePlatform extends Platform {
  calls: { cmd: string; args: Record<string, unknown> }[];
  callsOf(cmd: string): Record<string, unknown>[];
  handle(cmd: string, fn: (args: Record<string, unknown>) => unknown): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function fakePlatform(): FakePlatform {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, (args: Record<string, unknown>) => unknown>();
  const listeners = new Set<{ event: string; handler: EventHandler }>();
  return {
    calls,
    isDesktop: true,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    handle: (cmd, fn) => void handlers.set(cmd, fn),
    emit(event, payload) {
      for (const l of [...listeners]) if (l.event === event) l.handler(payload);
    },
    listenerCount: (event) => [...listeners].filter((l) => l.event === event).length,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const fn = handlers.get(cmd);
      if (!fn) throw `Command ${cmd} not found`;
      return (await fn(args)) as T;
    },
    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const entry = { event, handler: handler as EventHandler };
      listeners.add(entry);
      return () => void listeners.delete(entry);
    },
  };
}
