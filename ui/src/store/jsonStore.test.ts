import { describe, expect, it, vi } from "vitest";
import { createJsonStore } from "./jsonStore";
import { memoryStorage, type KeyValueStorage } from "./storage";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function failingStorage(initial: Record<string, string> = {}): KeyValueStorage {
  const inner = memoryStorage(initial);
  return {
    ...inner,
    setItem: () => {
      throw new Error("QuotaExceededError");
    },
  };
}

describe("JsonStore.get", () => {
  it.each([
    ["absent", undefined, null],
    ["empty text", "", null],
    ["unparsable text", "{", null],
    ["an array", '[{"id":"server-1"}]', [{ id: "server-1" }]],
    ["a number", "42", 42],
  ])("reads %s", async (_label, stored, expected) => {
    const store = createJsonStore(memoryStorage(stored === undefined ? {} : { "ov:x": stored }));
    expect(await store.get("x")).toEqual(expected);
  });
});

describe("JsonStore.set", () => {
  it("writes JSON under the prefix and calls that entry's subscribers in order with the same object", async () => {
    const storage = memoryStorage();
    const store = createJsonStore(storage);
    const calls: string[] = [];
    const value = [{ id: "server-1" }];
    let received: unknown;
    store.subscribe("servers", (v) => v && calls.push("first"));
    store.subscribe("servers", (v) => {
      if (v) {
        calls.push("second");
        received = v;
      }
    });
    const other = vi.fn();
    store.subscribe("settings.general", other);
    await flush();
    other.mockClear();

    await store.set("servers", value);
    expect(calls).toEqual(["first", "second"]);
    expect(received).toBe(value);
    expect(other).not.toHaveBeenCalled();
    expect(storage.getItem("ov:servers")).toBe('[{"id":"server-1"}]');
  });

  it("fails without touching the stored value or calling anyone when the write fails", async () => {
    const storage = failingStorage({ "ov:servers": "[]" });
    const store = createJsonStore(storage);
    const listener = vi.fn();
    store.subscribe("servers", listener);
    await flush();
    listener.mockClear();

    await expect(store.set("servers", [{ id: "a" }])).rejects.toThrow("QuotaExceededError");
    await expect(store.merge("servers", { a: 1 })).rejects.toThrow("QuotaExceededError");
    expect(listener).not.toHaveBeenCalled();
    expect(storage.getItem("ov:servers")).toBe("[]");
  });

  it("keeps later writes working after a listener throws", async () => {
    const store = createJsonStore(memoryStorage());
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    store.subscribe("x", (v) => {
      if (v) throw new Error("boom");
    });
    store.subscribe("x", after);
    await store.set("x", 1);
    expect(after).toHaveBeenLastCalledWith(1);
    errors.mockRestore();
  });
});

describe("JsonStore.merge", () => {
  it("keeps the stored fields it does not name", async () => {
    const store = createJsonStore(memoryStorage({ "ov:settings.general": '{"imageMaxSize":800}' }));
    await store.merge("settings.general", { imageQuality: 0.4 });
    expect(await store.get("settings.general")).toEqual({ imageMaxSize: 800, imageQuality: 0.4 });
  });

  it("lets two merges issued back to back both survive", async () => {
    const store = createJsonStore(memoryStorage());
    await Promise.all([
      store.merge("settings.general", { imageMaxSize: 2048 }),
      store.merge("settings.general", { imageQuality: 0.8 }),
    ]);
    expect(await store.get("settings.general")).toEqual({ imageMaxSize: 2048, imageQuality: 0.8 });
  });

  it.each([
    ["unparsable", "{"],
    ["an array", "[1,2]"],
    ["a string", '"text"'],
  ])("treats an entry that is %s as an empty object", async (_label, stored) => {
    const store = createJsonStore(memoryStorage({ "ov:s": stored }));
    await store.merge("s", { a: 1 });
    expect(await store.get("s")).toEqual({ a: 1 });
  });
});

describe("JsonStore.subscribe", () => {
  it("delivers the current value after the call, not within it", async () => {
    const store = createJsonStore(memoryStorage({ "ov:x": '"stored"' }));
    const listener = vi.fn();
    store.subscribe("x", listener);
    expect(listener).not.toHaveBeenCalled();
    await flush();
    expect(listener.mock.calls).toEqual([["stored"]]);
  });

  it("delivers null for an unreadable entry", async () => {
    const store = createJsonStore(memoryStorage({ "ov:x": "{" }));
    const listener = vi.fn();
    store.subscribe("x", listener);
    await flush();
    expect(listener.mock.calls).toEqual([[null]]);
  });

  it("never delivers an older value after a newer one", async () => {
    const store = createJsonStore(memoryStorage({ "ov:x": '"old"' }));
    const seen: unknown[] = [];
    store.subscribe("x", (v) => seen.push(v));
    await Promise.all([store.set("x", "new"), store.set("x", "newer")]);
    await flush();
    expect(seen).toEqual(["old", "new", "newer"]);

    // A write still pending when a subscription starts: it is the newest value,
    // and the first delivery must not follow it with what storage held before.
    const late: unknown[] = [];
    const pending = store.set("x", "newest");
    store.subscribe("x", (v) => late.push(v));
    await pending;
    await flush();
    expect(late).toEqual(["newest"]);
  });

  it("delivers nothing after the subscription ended, first delivery included", async () => {
    const store = createJsonStore(memoryStorage({ "ov:x": "1" }));
    const early = vi.fn();
    store.subscribe("x", early)();
    const later = vi.fn();
    const end = store.subscribe("x", later);
    await flush();
    end();
    await store.set("x", 2);
    expect(early).not.toHaveBeenCalled();
    expect(later.mock.calls).toEqual([[1]]);
  });

  it("does not see changes made to storage outside the store", async () => {
    const storage = memoryStorage();
    const store = createJsonStore(storage);
    const listener = vi.fn();
    store.subscribe("x", listener);
    await flush();
    storage.setItem("ov:x", "5");
    await flush();
    expect(listener.mock.calls).toEqual([[null]]);
  });
});
