// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { jsonStore } from "../store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { ServerForm } from "./ServerForm";
import { parsePort } from "./servers";
import { fakeHost, renderIn, storedServers, storeServers } from "./testing/screens";

const keyServer = {
  id: "server-7",
  name: "box",
  host: "box.example",
  port: 22,
  username: "me",
  authType: "privateKey",
  autoConnect: false,
  createdAt: 7,
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setPlatform(nativePlatform);
});

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) =>
  fireEvent.change(field(label), { target: { value } });

async function openAdd(lang: "en" | "ja" = "en") {
  const onClose = vi.fn();
  await renderIn(lang, <ServerForm serverId={null} onClose={onClose} />);
  return onClose;
}

async function openEdit(id: string) {
  const onClose = vi.fn();
  await renderIn("en", <ServerForm serverId={id} onClose={onClose} />);
  await waitFor(() => expect(field("Name").value).not.toBe(""));
  return onClose;
}

function fillBasics() {
  type("Name", " My box ");
  type("Host", " box.example ");
  type("Username", " me ");
}

const submit = (text = "Add Server") => fireEvent.click(screen.getByRole("button", { name: text }));

it("reads a port text as leading sign and digits, 22 for nothing or 0", () => {
  const cases: [string, number][] = [
    ["  8022abc", 8022],
    ["+7", 7],
    ["abc", 22],
    ["-0", 22],
    ["70000", 70000],
  ];
  expect(cases.map(([text]) => parsePort(text))).toEqual(cases.map(([, port]) => port));
});

const HOST_ERROR =
  "The host must be a name of letters, digits, dots, hyphens and underscores, or an IP address, without spaces";
const PORT_ERROR = "The port must be a whole number from 1 to 65535";
const USER_ERROR = 'The username must not contain spaces or control characters, nor start with "-"';

describe("ServerForm: adding", () => {
  // Stored as connecting takes it: a bracketed IPv6 address without brackets.
  it.each([
    ["box.example", "box.example"],
    ["example.com.", "example.com."],
    ["10.0.0.7", "10.0.0.7"],
    ["::1", "::1"],
    ["[::1]", "::1"],
    ["[fe80::1%eth0]", "fe80::1%eth0"],
    ["2001:db8::7", "2001:db8::7"],
    ["my_host-2", "my_host-2"],
  ])("takes the host %s as %s", async (hostText, stored) => {
    fakeHost();
    const onClose = await openAdd();
    fillBasics();
    type("Host", hostText);
    type("Password", "pw");
    submit();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers()[0].host).toBe(stored);
  });

  it.each([
    ["", 22],
    ["2222", 2222],
    ["65535", 65535],
  ])("port text %j saves %d", async (text, port) => {
    fakeHost();
    const onClose = await openAdd();
    fillBasics();
    type("Port", text);
    type("Password", "pw");
    submit();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers()[0].port).toBe(port);
  });

  it("saves a trimmed new record at the end and the untrimmed password", async () => {
    const host = fakeHost();
    storeServers([keyServer]);
    vi.spyOn(Date, "now").mockReturnValue(1234);
    const onClose = await openAdd();
    fillBasics();
    type("Password", "  pw ");
    submit();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers()).toEqual([
      keyServer,
      {
        id: "server-1234",
        name: "My box",
        host: "box.example",
        port: 22,
        username: "me",
        authType: "password",
        autoConnect: true,
        createdAt: 1234,
      },
    ]);
    expect(host.keychain()).toEqual([
      "keychain_save server-password-server-1234",
      "keychain_delete server-key-server-1234",
      "keychain_delete server-passphrase-server-1234",
    ]);
    expect(host.calls[0].args.value).toBe("  pw ");
  });

  it.each([
    [
      "a blank name",
      () => (type("Name", "  "), type("Password", "x")),
      "Name, host, and username are required",
    ],
    ["no password", () => undefined, "Password is required"],
    [
      "no key text",
      () => fireEvent.click(screen.getByRole("button", { name: "Private key" })),
      "Private key is required",
    ],
    ["a host with a space", () => type("Host", "box example"), HOST_ERROR],
    ["a host with a control character", () => type("Host", "box\u0007"), HOST_ERROR],
    ["a host starting with a hyphen", () => type("Host", "-oProxyCommand=x"), HOST_ERROR],
    ["an unbalanced bracket", () => type("Host", "[::1"), HOST_ERROR],
    ["a closing bracket alone", () => type("Host", "::1]"), HOST_ERROR],
    ["a lone colon", () => type("Host", ":"), HOST_ERROR],
    ["a name in brackets", () => type("Host", "[box.example]"), HOST_ERROR],
    ["an address with too many groups", () => type("Host", "1:2:3:4:5:6:7:8:9"), HOST_ERROR],
    ["a port past 65535", () => type("Port", "70000"), PORT_ERROR],
    ["port 0", () => type("Port", "0"), PORT_ERROR],
    ["a negative port", () => type("Port", "-5"), PORT_ERROR],
    ["a fractional port", () => type("Port", "22.9"), PORT_ERROR],
    ["a username with a space", () => type("Username", "me you"), USER_ERROR],
    ["a username starting with a hyphen", () => type("Username", "-l"), USER_ERROR],
  ])("refuses %s and writes nothing", async (_, change, error) => {
    const host = fakeHost();
    const onClose = await openAdd();
    fillBasics();
    change();
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe(error);
    expect(localStorage.getItem("ov:servers")).toBeNull();
    expect(host.calls).toEqual([]);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("needs no secret for Ask each time and clears all three accounts", async () => {
    const host = fakeHost();
    vi.spyOn(Date, "now").mockReturnValue(5);
    const onClose = await openAdd();
    fillBasics();
    fireEvent.click(screen.getByRole("button", { name: "Ask each time" }));
    submit();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers()[0].authType).toBe("passwordPrompt");
    expect(host.keychain()).toEqual([
      "keychain_delete server-password-server-5",
      "keychain_delete server-key-server-5",
      "keychain_delete server-passphrase-server-5",
    ]);
  });

  it("says what to do on a keychain error, stays open, and a retry updates the same record", async () => {
    let fail = true;
    fakeHost({
      keychain_save: () => {
        if (fail) throw "keychain refused";
        return null;
      },
    });
    let now = 100;
    vi.spyOn(Date, "now").mockImplementation(() => now);
    const onClose = await openAdd();
    fillBasics();
    type("Password", "pw");
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The keychain could not keep it (keychain refused). Install or start a keyring such as GNOME Keyring, or choose “Ask each time” to use this server without a keychain.",
    );
    expect(onClose).not.toHaveBeenCalled();
    expect(field("Password").value).toBe("pw");
    // The secret is saved before the list: a server without it is not stored.
    expect(storedServers()).toBeNull();
    expect(screen.getByRole("button", { name: "Add Server" })).toHaveProperty("disabled", false);

    fail = false;
    now = 200;
    submit();
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers().map((s) => s.id)).toEqual(["server-100"]);
  });

  it("puts a picked key file's text into the area; cancel and read failure leave it", async () => {
    let picked: string | null = null;
    const host = fakeHost({
      "plugin:dialog|open": () => picked,
      "plugin:fs|read_text_file": ({ path }) => {
        if (path === "/bad") throw new Error("permission denied");
        return "KEY TEXT\n";
      },
    });
    await openAdd();
    fireEvent.click(screen.getByRole("button", { name: "Private key" }));
    const area = () => screen.getByLabelText("Private key") as HTMLTextAreaElement;
    const pick = () => fireEvent.click(screen.getByRole("button", { name: "Pick file…" }));

    pick();
    await waitFor(() => expect(host.calls).toHaveLength(1));
    expect(host.calls[0]).toEqual({
      cmd: "plugin:dialog|open",
      args: {
        multiple: false,
        filters: [{ name: "Private key", extensions: ["pem", "key", "rsa", "ed25519", "*"] }],
      },
    });
    await Promise.resolve();
    expect(area().value).toBe("");

    picked = "/home/me/.ssh/id_ed25519";
    pick();
    await waitFor(() => expect(area().value).toBe("KEY TEXT\n"));

    picked = "/bad";
    pick();
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Failed to read key file: permission denied",
    );
    expect(area().value).toBe("KEY TEXT\n");
  });
});

describe("ServerForm: editing", () => {
  it("keeps the stored key and passphrase when only the name changes, and extra fields", async () => {
    const host = fakeHost({
      keychain_get: ({ key }) => (key === "server-key-server-7" ? "K" : null),
    });
    storeServers([{ ...keyServer, authType: "key", extra: { a: 1 } }]);
    const onClose = await openEdit("server-7");
    expect(screen.getByRole("heading").textContent).toBe("Edit Server");
    expect(field("Port").value).toBe("22");
    expect(await screen.findByText("(saved)")).toBeTruthy();
    type("Name", "renamed");
    submit("Update");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(storedServers()).toEqual([
      { ...keyServer, name: "renamed", authType: "privateKey", extra: { a: 1 } },
    ]);
    expect(host.keychain()).toEqual([
      "keychain_get server-key-server-7",
      "keychain_delete server-password-server-7",
    ]);
  });

  it.each([
    ["a new key without passphrase drops the old one", "", "keychain_delete"],
    ["a new passphrase is saved", "secret", "keychain_save"],
  ])("%s", async (_, passphrase, passphraseCall) => {
    const host = fakeHost({ keychain_get: () => "K" });
    storeServers([keyServer]);
    const onClose = await openEdit("server-7");
    fireEvent.change(screen.getByLabelText(/Private key/), { target: { value: "NEW KEY" } });
    type("Passphrase (optional)", passphrase);
    submit("Update");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.keychain().slice(1)).toEqual([
      "keychain_save server-key-server-7",
      `${passphraseCall} server-passphrase-server-7`,
      "keychain_delete server-password-server-7",
    ]);
  });

  it("hides (saved) while key text is typed", async () => {
    fakeHost({ keychain_get: () => "K" });
    storeServers([keyServer]);
    await openEdit("server-7");
    await screen.findByText("(saved)");
    fireEvent.change(screen.getByLabelText(/Private key/), { target: { value: "new" } });
    expect(screen.queryByText("(saved)")).toBeNull();
  });

  it("keeps a stored password when the field is left empty", async () => {
    const host = fakeHost();
    storeServers([{ ...keyServer, authType: "password" }]);
    const onClose = await openEdit("server-7");
    expect(field("Password").placeholder).toBe("(unchanged)");
    submit("Update");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.keychain()).toEqual([
      "keychain_get server-key-server-7",
      "keychain_delete server-key-server-7",
      "keychain_delete server-passphrase-server-7",
    ]);
  });

  it("moving from private key to password saves the password and drops the key", async () => {
    const host = fakeHost({ keychain_get: () => "K" });
    storeServers([keyServer]);
    const onClose = await openEdit("server-7");
    fireEvent.click(screen.getByRole("button", { name: "Save password" }));
    submit("Update");
    // The old kind had no password to keep: one is needed now.
    expect((await screen.findByRole("alert")).textContent).toBe("Password is required");
    type("Password", "pw");
    submit("Update");
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(host.keychain().slice(1)).toEqual([
      "keychain_save server-password-server-7",
      "keychain_delete server-key-server-7",
      "keychain_delete server-passphrase-server-7",
    ]);
  });

  it("moving to private key with no stored key asks for the key", async () => {
    const host = fakeHost();
    storeServers([{ ...keyServer, authType: "password" }]);
    await openEdit("server-7");
    fireEvent.click(screen.getByRole("button", { name: "Private key" }));
    submit("Update");
    expect((await screen.findByRole("alert")).textContent).toBe("Private key is required");
    expect(host.keychain()).toEqual(["keychain_get server-key-server-7"]);
  });

  it("is not editable until the stored values are in, which then stay as the user types", async () => {
    // The stored list and the keychain both answer late.
    let answerList: (value: unknown) => void = () => {};
    const get = jsonStore.get;
    vi.spyOn(jsonStore, "get").mockImplementation((name) =>
      name === "servers" ? new Promise((resolve) => (answerList = resolve)) : get(name),
    );
    let answerKey: (value: string) => void = () => {};
    fakeHost({ keychain_get: () => new Promise((resolve) => (answerKey = resolve)) });
    await renderIn("en", <ServerForm serverId="server-7" onClose={() => {}} />);
    // Nothing can be typed or saved before the stored record is read.
    expect(field("Name").matches(":disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Update" }).matches(":disabled")).toBe(true);
    await act(async () => answerList([keyServer]));
    expect(field("Name").value).toBe("box");
    expect(field("Name").matches(":disabled")).toBe(false);
    type("Name", "typed meanwhile");
    type("Host", "other.example");
    await act(async () => answerKey("K"));
    expect(await screen.findByText("(saved)")).toBeTruthy();
    expect(field("Name").value).toBe("typed meanwhile");
    expect(field("Host").value).toBe("other.example");
  });

  it("says so when the edited server was deleted meanwhile, and writes nothing", async () => {
    const host = fakeHost();
    storeServers([{ ...keyServer, authType: "password" }]);
    const onClose = await openEdit("server-7");
    // Deleted in another view while this form is open.
    storeServers([]);
    type("Password", "pw");
    submit("Update");
    expect((await screen.findByRole("alert")).textContent).toBe(
      "This server no longer exists. Go back to the list and add it again.",
    );
    expect(onClose).not.toHaveBeenCalled();
    expect(storedServers()).toEqual([]);
    expect(host.keychain()).toEqual(["keychain_get server-key-server-7"]);
  });

  it("says so at once when the server to edit is not stored", async () => {
    fakeHost();
    storeServers([]);
    await renderIn("ja", <ServerForm serverId="server-9" onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe(
      "このサーバーは削除されています。一覧に戻って追加し直してください。",
    );
  });
});
