// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { ServerList } from "./ServerList";
import { fakeHost, renderIn, storedServers, storeServers } from "./testing/screens";

const alpha = {
  id: "server-1",
  name: "alpha",
  host: "alpha.example",
  port: 2222,
  username: "dev",
  authType: "key",
  createdAt: 1,
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setPlatform(nativePlatform);
});

describe("ServerList", () => {
  it("shows the dashed box and no cards for an empty store", async () => {
    fakeHost();
    await renderIn("en", <ServerList />);
    await screen.findByText('No servers configured. Tap "Add Server" to add one.');
    expect(screen.queryAllByRole("listitem")).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "Add Server" })).not.toBeNull();
  });

  it("shows each server's address and auth kind, legacy key included", async () => {
    fakeHost();
    storeServers([
      alpha,
      { ...alpha, id: "server-2", name: "beta", authType: "passwordPrompt" },
      { ...alpha, id: "server-3", name: "gamma", authType: "weird" },
    ]);
    await renderIn("en", <ServerList />);
    const card = await screen.findByTestId("server-server-1");
    expect(card.textContent).toContain("dev@alpha.example:2222");
    expect(card.textContent).toContain("Private key");
    expect(screen.getByTestId("server-server-2").textContent).toContain("Ask each time");
    expect(screen.getByTestId("server-server-3").textContent).toContain("Password");
  });

  it("flips auto-connect (absent counts as on) and keeps unknown fields and entries", async () => {
    fakeHost();
    const odd = { name: "no id" };
    storeServers([{ ...alpha, extra: "kept" }, odd]);
    await renderIn("en", <ServerList />);
    const toggle = await screen.findByRole("switch");
    expect(toggle.getAttribute("aria-checked")).toBe("true");

    fireEvent.click(toggle);
    await waitFor(() => expect(storedServers()[0].autoConnect).toBe(false));
    await waitFor(() =>
      expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("false"),
    );
    fireEvent.click(screen.getByRole("switch"));
    await waitFor(() => expect(storedServers()[0].autoConnect).toBe(true));
    expect(storedServers()).toEqual([{ ...alpha, extra: "kept", autoConnect: true }, odd]);
  });

  it("does not lose a change when the switch is clicked twice at once", async () => {
    fakeHost();
    storeServers([alpha]);
    await renderIn("en", <ServerList />);
    const toggle = await screen.findByRole("switch");
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    // Two flips from "on": back to on, not two writes of "off".
    await waitFor(() => expect(storedServers()[0].autoConnect).toBe(true));
  });

  it("deletes only after Ok, then the three keychain entries in order", async () => {
    let answer = "Cancel";
    const host = fakeHost({ "plugin:dialog|message": () => answer });
    storeServers([alpha, { ...alpha, id: "server-2", name: "beta" }]);
    await renderIn("ja", <ServerList />);
    const card = await screen.findByTestId("server-server-1");

    fireEvent.click(within(card).getByText("削除"));
    await waitFor(() => expect(host.calls).toHaveLength(1));
    expect(host.calls[0]).toEqual({
      cmd: "plugin:dialog|message",
      args: { message: "alpha を削除しますか？", kind: "warning", buttons: "OkCancel" },
    });
    await Promise.resolve();
    expect(storedServers()).toHaveLength(2);
    expect(host.keychain()).toEqual([]);

    answer = "Ok";
    fireEvent.click(within(card).getByText("削除"));
    await waitFor(() => expect(host.keychain()).toHaveLength(3));
    expect(host.keychain()).toEqual([
      "keychain_delete server-password-server-1",
      "keychain_delete server-key-server-1",
      "keychain_delete server-passphrase-server-1",
    ]);
    expect(storedServers().map((s) => s.id)).toEqual(["server-2"]);
    await waitFor(() => expect(screen.queryByTestId("server-server-1")).toBeNull());
  });

  it("keeps the keychain entries when the list cannot be written", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const host = fakeHost({ "plugin:dialog|message": () => "Ok" });
    storeServers([alpha]);
    await renderIn("en", <ServerList />);
    const del = await screen.findByText("del");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    fireEvent.click(del);
    await waitFor(() => expect(console.warn).toHaveBeenCalled());
    expect(host.keychain()).toEqual([]);
    expect(storedServers()).toHaveLength(1);
  });

  it("opens the form for a new server and for an edit, and Cancel returns", async () => {
    fakeHost();
    storeServers([alpha]);
    await renderIn("en", <ServerList />);
    fireEvent.click(await screen.findByText("edit"));
    expect(await screen.findByText("Edit Server")).toBeTruthy();
    fireEvent.click(screen.getByText("Cancel"));
    fireEvent.click(await screen.findByRole("button", { name: "Add Server" }));
    expect(screen.queryByRole("heading", { name: "Add Server" })).not.toBeNull();
  });
});
