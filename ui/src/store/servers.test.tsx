// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createJsonStore } from "./jsonStore";
import { readServers, useServers } from "./servers";
import { memoryStorage } from "./storage";

afterEach(cleanup);

const server = {
  id: "server-1700000000000",
  name: "box",
  host: "box.lan",
  port: 22,
  username: "me",
  authType: "password",
  autoConnect: false,
  createdAt: 1700000000000,
};

describe("readServers", () => {
  it.each([
    ["null", null],
    ["an object", { servers: [] }],
    ["a string", "[]"],
  ])("reads %s as an empty list", (_label, value) => {
    expect(readServers(value)).toEqual([]);
  });

  it("drops items without a string id and fills malformed fields with defaults", () => {
    const list = readServers([
      server,
      { id: 7, name: "numeric id" },
      null,
      "text",
      { id: "server-5", name: 3, port: "22" },
    ]);
    expect(list).toEqual([
      server,
      {
        id: "server-5",
        name: "",
        host: "",
        port: 22,
        username: "",
        authType: "password",
        createdAt: 5,
      },
    ]);
  });
});

describe("useServers", () => {
  it("starts empty and loading, then shows an empty list on a first start", async () => {
    const store = createJsonStore(memoryStorage());
    const { result } = renderHook(() => useServers(store));
    expect(result.current).toEqual({ servers: [], loading: true });
    await act(async () => {});
    expect(result.current).toEqual({ servers: [], loading: false });
  });

  it('shows an empty list when the entry holds "{"', async () => {
    const store = createJsonStore(memoryStorage({ "ov:servers": "{" }));
    const { result } = renderHook(() => useServers(store));
    await act(async () => {});
    expect(result.current).toEqual({ servers: [], loading: false });
  });

  it("follows later sets and stops following when unmounted", async () => {
    const storage = memoryStorage({ "ov:servers": JSON.stringify([server]) });
    const store = createJsonStore(storage);
    const { result, unmount } = renderHook(() => useServers(store));
    await act(async () => {});
    expect(result.current.servers).toEqual([server]);

    await act(() => store.set("servers", []));
    expect(result.current.servers).toEqual([]);

    unmount();
    await store.set("servers", [server]);
    expect(result.current.servers).toEqual([]);
  });
});
