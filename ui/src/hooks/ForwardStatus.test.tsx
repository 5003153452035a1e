// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n";
import { createPrefStorage, memoryStorage, saveServers } from "../store";
import { ForwardSection } from "./ForwardStatus";
import { forwardPlan, RelayForwards, type ForwardPool } from "./relayForward";

afterEach(async () => {
  cleanup();
  await saveServers([]);
});

const NOTIFY = "http://127.0.0.1:8787/notifyHook";
const plan = forwardPlan(NOTIFY, "http://127.0.0.1:8787");

/** A store over one connected server whose forward answers as `answer` says. */
async function storeWith(answer: () => Promise<unknown>, relayPlan = plan) {
  const pool: ForwardPool = {
    getConnectedIds: () => new Set(["server-1"]),
    getClient: () => ({ sessionId: "ssh-1" }),
    subscribe: () => () => {},
  };
  const store = new RelayForwards(relayPlan, (() => answer()) as never, []);
  store.setWanted(true);
  store.follow(pool);
  await act(async () => {});
  return store;
}

async function show(store: RelayForwards, lang: "ja" | "en", notify = NOTIFY) {
  await saveServers([
    {
      id: "server-1",
      name: "alpha",
      host: "a",
      port: 22,
      username: "u",
      authType: "password",
      createdAt: 0,
    },
  ]);
  const prefs = createPrefStorage(memoryStorage({ language_pref: lang }));
  await act(async () => {
    render(
      <I18nProvider storage={prefs}>
        <ForwardSection store={store} notifyHookUrl={notify} />
      </I18nProvider>,
    );
  });
}

const never = () => new Promise(() => {});

describe("the hooks page's section on servers", () => {
  it.each([
    ["en", never, "starting", "Setting up…"],
    ["ja", never, "starting", "準備中…"],
    ["en", async () => ({ status: "forwarding" }), "forwarding", "Forwarding 127.0.0.1:8787"],
    ["ja", async () => ({ status: "forwarding" }), "forwarding", "127.0.0.1:8787 を転送中"],
    [
      "en",
      async () => Promise.reject("Session not found: ssh-1"),
      "failed",
      "Could not start forwarding: Session not found: ssh-1",
    ],
  ] as const)("%s: %s", async (lang, answer, state, text) => {
    await show(await storeWith(answer), lang);
    const row = screen.getByTestId("forward");
    expect(row.dataset.state).toBe(state);
    expect(row.textContent).toContain("alpha");
    expect(row.textContent).toContain(text);
    // Retry only where the forward could not be had.
    expect(screen.queryByRole("button") !== null).toBe(state === "failed");
  });

  it("names the relay elsewhere when it is not on this computer, and is absent without a relay", async () => {
    const hosted = "https://relay.example.org/notifyHook";
    await show(await storeWith(never, forwardPlan(hosted)), "en", hosted);
    expect(screen.getByRole("region", { name: "servers" }).textContent).toContain(
      "The relay is not on this computer (https://relay.example.org/notifyHook): servers post to it directly.",
    );
    expect(screen.queryByTestId("forward")).toBeNull();
    cleanup();
    await show(await storeWith(never, null), "en", "");
    expect(screen.queryByRole("region", { name: "servers" })).toBeNull();
  });

  it("says that another program holds the port and what that means for the token", async () => {
    await show(await storeWith(async () => ({ status: "unavailable" })), "en");
    expect(screen.getByTestId("forward").textContent).toContain(
      "Another program on this server holds 127.0.0.1:8787 (unless the server does not allow port forwarding). Your agents' hook posts, their bearer token and payload included, reach that program instead of Orvella, and it can use the token to post notifications as you.",
    );
    // The page's own line, in its fixed Japanese whatever the language.
    expect(screen.getByTestId("forward-held").textContent).toBe(
      "別のプログラムがポートを先に使っているサーバーでは、そこで使ったトークンを漏れたものとして「失効」し、新しいトークンを発行してください。",
    );
  });

  it("says that the forward waits for a hook token", async () => {
    const store = new RelayForwards(plan, never as never, []);
    store.follow({
      getConnectedIds: () => new Set(["server-1"]),
      getClient: () => ({ sessionId: "ssh-1" }),
      subscribe: () => () => {},
    });
    await show(store, "en");
    expect(screen.getByRole("region", { name: "servers" }).textContent).toContain(
      "Connected servers get the forward once you have a hook token.",
    );
    expect(screen.queryByTestId("forward")).toBeNull();
  });

  it("says so when no server is connected", async () => {
    const store = new RelayForwards(plan, never as never, []);
    store.setWanted(true);
    store.follow({
      getConnectedIds: () => new Set(),
      getClient: () => undefined,
      subscribe: () => () => {},
    });
    await show(store, "ja");
    expect(screen.getByRole("region", { name: "servers" }).textContent).toContain(
      "接続中のサーバーはありません。",
    );
  });
});
