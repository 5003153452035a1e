// Test helpers: a fake host that records every call, and a renderer with the
// language chosen.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { I18nProvider } from "../i18n";
import { setPlatform, type Platform } from "../platform";
import { secretCache } from "../remote";
import { createPrefStorage, memoryStorage } from "../store";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown;

/** Installs a fake host; commands without a handler answer null. */
export function fakeHost(handlers: Record<string, Handler> = {}) {
  const calls: Call[] = [];
  const platform: Platform = {
    isDesktop: true,
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      return (handler ? await handler(args) : null) as T;
    },
    async listen() {
      return () => {};
    },
  };
  setPlatform(platform);
  secretCache.clear();
  return {
    calls,
    handlers,
    /** The commands called so far, with the keychain key when there is one. */
    keychain: () =>
      calls
        .filter((c) => c.cmd.startsWith("keychain_"))
        .map((c) => `${c.cmd} ${String(c.args.key)}`),
  };
}

export async function renderIn(lang: "ja" | "en", ui: ReactNode) {
  const result = render(
    <I18nProvider storage={createPrefStorage(memoryStorage({ language_pref: lang }))}>
      {ui}
    </I18nProvider>,
  );
  await act(async () => {});
  return result;
}

export const STORED_SERVERS = "ov:servers";

export function storeServers(list: unknown) {
  localStorage.setItem(STORED_SERVERS, JSON.stringify(list));
}

export function storedServers(): Record<string, unknown>[] {
  return JSON.parse(localStorage.getItem(STORED_SERVERS) ?? "null");
}
