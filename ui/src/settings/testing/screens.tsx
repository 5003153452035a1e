// Test helpers: the fake platform installed as the host (commands without an
// answer answer null), and a renderer with the language chosen.
import { act, render } from "@testing-library/react";
import type { ReactNode } from "react";
import { I18nProvider } from "../../i18n";
import { setPlatform } from "../../platform";
import { fakePlatform, type Answer } from "../../platform/testing/fakePlatform";
import { secretCache } from "../../remote";
import { createPrefStorage, memoryStorage } from "../../store";

/** Installs a fake host; commands without a handler answer null. */
export function fakeHost(handlers: Record<string, Answer> = {}) {
  const host = fakePlatform({ answers: handlers, otherwise: () => null });
  setPlatform(host);
  secretCache.clear();
  return Object.assign(host, {
    /** The commands called so far, with the keychain key when there is one. */
    keychain: () =>
      host.calls
        .filter((c) => c.cmd.startsWith("keychain_"))
        .map((c) => `${c.cmd} ${String(c.args.key)}`),
  });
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
