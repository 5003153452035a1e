// @vitest-environment jsdom
// The hooks screen while the relay has not signed the user in this run: it
// says what waits and why, in its fixed Japanese, in place of "Not signed in".
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import {
  BackendContext,
  BackendError,
  createNoBackend,
  NOT_SIGNED_IN_MESSAGE,
  type Backend,
  type PendingSignIn,
} from "../backend";
import { I18nProvider } from "../i18n";
import { createPrefStorage, memoryStorage } from "../store";
import { HookSettings } from "./HookSettings";

afterEach(cleanup);

// A relay is configured, and nothing can be listed before the sign-in.
const waiting: Backend = {
  ...createNoBackend(),
  configured: true,
  listHookTokens: () => Promise.reject(new BackendError("unauthenticated", NOT_SIGNED_IN_MESSAGE)),
};

async function shown(pending: PendingSignIn) {
  render(
    <I18nProvider storage={createPrefStorage(memoryStorage({ language_pref: "en" }))}>
      <BackendContext.Provider value={{ backend: waiting, user: null, pending }}>
        <HookSettings />
      </BackendContext.Provider>
    </I18nProvider>,
  );
  await act(async () => {});
  return screen.getByTestId("sign-in-pending").textContent ?? "";
}

it.each([
  [null, "通知リレーにサインインしています…"],
  [
    "Notification relay unreachable: timed out",
    "通知リレーに接続できません（Notification relay unreachable: timed out）",
  ],
  [
    "The keychain could not be read: Failed to get: the keyring is locked, and unlocking it was declined",
    "通知リレーにサインインできていません（The keychain could not be read: Failed to get: the keyring is locked, and unlocking it was declined）",
  ],
])("says what waits for the reason %j", async (reason, said) => {
  expect(await shown({ reason, signedIn: reason !== null })).toContain(said);
  expect(document.body.textContent).not.toContain(NOT_SIGNED_IN_MESSAGE);
});
