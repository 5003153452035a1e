// @vitest-environment jsdom
// The account's texts: whole Japanese sentences on the hooks screen (no stray
// blank from a line break), the file named, and the workspace banner in the
// interface's language.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { MemoryRouter } from "react-router";
import { createNoBackend, type AccountNotice, type Backend } from "../backend";
import { I18nProvider, translate } from "../i18n";
import { createPrefStorage, memoryStorage } from "../store";
import { AccountNoticeLines, HookAccountBanner } from "./AccountNotice";

afterEach(cleanup);

const everything: AccountNotice = {
  keptInFile: true,
  file: "/home/me/.local/share/com.kestrano.plovrin/private/secrets.json",
  notKept: "Failed to save: the keyring is locked",
  lost: true,
  setAside: "/x/secrets.json could not be read; it was kept as /x/secrets.json.unreadable-1",
};

// A blank between two Japanese characters is a JSX line break, never meant.
const STRAY_BLANK =
  /[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef] +[\u3000-\u30ff\u4e00-\u9fff\uff00-\uffef]/;

it("writes the hooks screen's account lines as whole sentences and names the file", () => {
  render(<AccountNoticeLines notice={everything} />);
  for (const id of ["account-in-file", "account-set-aside", "account-lost", "account-not-kept"]) {
    const text = screen.getByTestId(id).textContent ?? "";
    expect(text).not.toMatch(STRAY_BLANK);
  }
  expect(screen.getByTestId("account-in-file").textContent).toContain(everything.file);
  expect(screen.getByTestId("account-set-aside").textContent).toContain(everything.setAside);
});

it.each(["ja", "en"] as const)(
  "shows the lost account's banner in the workspace's language (%s)",
  async (lang) => {
    const backend: Backend = {
      ...createNoBackend(),
      onAccountNotice: (listener) => {
        queueMicrotask(() => listener({ ...everything, notKept: null }));
        return () => {};
      },
    };
    render(
      <I18nProvider storage={createPrefStorage(memoryStorage({ language_pref: lang }))}>
        <MemoryRouter>
          <HookAccountBanner backend={backend} />
        </MemoryRouter>
      </I18nProvider>,
    );
    const banner = await screen.findByTestId("hook-account-banner");
    expect(banner.textContent).toContain(translate(lang, "hookAccount_lost"));
    expect(
      screen.queryByRole("button", { name: translate(lang, "hookAccount_issue") }),
    ).not.toBeNull();
  },
);
