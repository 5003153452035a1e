// @vitest-environment jsdom
// Adding a server on a desktop without any Secret Service, through the real
// native half (its session bus leads nowhere): the form says why the secret
// could not be kept and what to do, and its footer promises nothing more.
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { translate } from "../i18n";
import { nativePlatform, setPlatform } from "../platform";
import { startBridgePlatform, type BridgePlatform } from "../platform/testing/bridgePlatform";
import { secretCache } from "../remote";
import { canRunHere } from "../testing/available";
import { ServerForm } from "./ServerForm";
import { renderIn, storedServers } from "./testing/screens";

const canRun = canRunHere("server form without a keychain", "bridge");

describe.skipIf(!canRun)("adding a server without any Secret Service", () => {
  let bridge: BridgePlatform;
  beforeAll(() => {
    bridge = startBridgePlatform({
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/plovrin/bus",
    });
    setPlatform(bridge);
  });
  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
  });
  beforeEach(() => {
    localStorage.clear();
    secretCache.clear();
  });
  afterEach(cleanup);

  it.each(["en", "ja"] as const)("says why and what to do (%s)", async (lang) => {
    const t = (key: Parameters<typeof translate>[1]) => translate(lang, key);
    const onClose = () => {
      throw new Error("closed without the secret kept");
    };
    await renderIn(lang, <ServerForm serverId={null} onClose={onClose} />);
    const type = (label: string, value: string) =>
      fireEvent.change(screen.getByLabelText(label), { target: { value } });
    type(t("serverEdit_name"), "box");
    type(t("serverEdit_host"), "box.example");
    type(t("serverEdit_username"), "me");
    type(t("serverEdit_password"), "pw");
    fireEvent.click(screen.getByRole("button", { name: t("serverEdit_addBtn") }));
    const alert = await screen.findByRole("alert", {}, { timeout: 15_000 });
    const shown = alert.textContent ?? "";
    const [before, after] = t("serverEdit_keychainFailed").split("{{err}}");
    expect(shown.startsWith(before) && shown.endsWith(after)).toBe(true);
    // The host's own cause is named.
    expect(shown).toContain("Failed to save: no Secret Service (keyring) is running");
    expect(shown).not.toContain(t("serverEdit_saveFailed"));
    expect(storedServers()).toBeNull();
    expect(document.querySelector("footer")?.textContent).toContain(t("serverEdit_securityNote"));

    // "Ask each time" keeps nothing in the keychain, so it is added.
    fireEvent.click(screen.getByRole("button", { name: t("serverEdit_askEachTime") }));
    fireEvent.click(screen.getByRole("button", { name: t("serverEdit_addBtn") }));
    await waitFor(() => expect(storedServers()?.length).toBe(1), { timeout: 15_000 });
  });
});
