// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

const realStorage = Object.getOwnPropertyDescriptor(window, "localStorage")!;

// Fresh modules each time: whether storage opened is decided once a page.
async function load() {
  vi.resetModules();
  const { StorageBanner } = await import("./StorageBanner");
  const store = await import("../store");
  return { StorageBanner, store };
}

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  Object.defineProperty(window, "localStorage", realStorage);
  vi.restoreAllMocks();
});

it("says once that settings will not be kept when web storage cannot be opened", async () => {
  Object.defineProperty(window, "localStorage", {
    configurable: true,
    get() {
      throw new DOMException("The operation is insecure.", "SecurityError");
    },
  });
  const { StorageBanner, store } = await load();
  // The store still works for this run, in memory.
  await store.jsonStore.set("servers", [{ id: "server-1" }]);
  expect(await store.jsonStore.get("servers")).toEqual([{ id: "server-1" }]);

  const first = render(<StorageBanner />);
  await act(async () => {});
  const banner = screen.getByRole("alert");
  expect(banner.textContent).toMatch(/^Settings cannot be saved: web storage could not be opened/);
  expect(banner.textContent).toMatch(/The operation is insecure\./);
  expect(banner.textContent).toMatch(/lost when Orvella quits/);
  expect(screen.getAllByRole("alert")).toHaveLength(1);
  fireEvent.click(banner);
  expect(screen.queryByRole("alert")).toBeNull();
  first.unmount();
  // Dismissed, it does not come back on the next screen.
  render(<StorageBanner />);
  await act(async () => {});
  expect(screen.queryByRole("alert")).toBeNull();
});

it("tells a storage that takes writes and keeps nothing (a web view without its storage folder)", async () => {
  Object.defineProperty(window, "localStorage", {
    configurable: true,
    value: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
  });
  const { StorageBanner, store } = await load();
  await store.jsonStore.set("servers", [{ id: "server-1" }]);
  expect(await store.jsonStore.get("servers")).toEqual([{ id: "server-1" }]);
  render(<StorageBanner />);
  await act(async () => {});
  expect(screen.getByRole("alert").textContent).toMatch(
    /web storage could not be opened \(what is written to it cannot be read back\)/,
  );
});

it("tells what the host found wrong with the storage folder", async () => {
  const marked = window as { __PLOVRIN_STORAGE_PROBLEM__?: string };
  marked.__PLOVRIN_STORAGE_PROBLEM__ =
    "cannot create /home/u/.local/share/plovrin/localstorage: Not a directory";
  try {
    const { StorageBanner } = await load();
    render(<StorageBanner />);
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toContain(
      "(cannot create /home/u/.local/share/plovrin/localstorage: Not a directory)",
    );
  } finally {
    delete marked.__PLOVRIN_STORAGE_PROBLEM__;
  }
});

it("shows nothing while web storage works", async () => {
  const { StorageBanner } = await load();
  render(<StorageBanner />);
  await act(async () => {});
  expect(screen.queryByRole("alert")).toBeNull();
  expect(console.warn).not.toHaveBeenCalled();
});
