// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createPrefStorage, memoryStorage, type PrefStorage } from "../store";
import { I18nProvider, useT } from "./I18nProvider";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Probe() {
  const { t, lang, pref, setPref } = useT();
  return (
    <div>
      <p data-testid="text">{t("settings_title")}</p>
      <p data-testid="state">{`${lang}/${pref}`}</p>
      <button onClick={() => setPref("en")}>en</button>
    </div>
  );
}

async function mount(storage: PrefStorage, tag = "ja-JP") {
  vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
  const view = render(
    <I18nProvider storage={storage}>
      <Probe />
    </I18nProvider>,
  );
  // Nothing at all until the stored preference has been read.
  expect(view.container.innerHTML).toBe("");
  await act(async () => {});
  return view;
}

describe("I18nProvider", () => {
  it.each([
    [undefined, "ja-JP", "ja/system", "設定"],
    [undefined, "en-GB", "en/system", "Settings"],
    ["en", "ja-JP", "en/en", "Settings"],
    ["ja", "en-US", "ja/ja", "設定"],
    ["garbage", "ja-JP", "ja/system", "設定"],
  ])("stored %s on %s shows %s", async (stored, tag, state, text) => {
    const storage = memoryStorage(stored ? { language_pref: stored } : {});
    await mount(createPrefStorage(storage), tag);
    expect(screen.getByTestId("state").textContent).toBe(state);
    expect(screen.getByTestId("text").textContent).toBe(text);
  });

  it("switches the screen at once and stores the choice", async () => {
    const storage = memoryStorage({ language_pref: "ja" });
    await mount(createPrefStorage(storage));
    fireEvent.click(screen.getByText("en"));
    expect(screen.getByTestId("text").textContent).toBe("Settings");
    await act(async () => {});
    expect(storage.getItem("language_pref")).toBe("en");
  });

  it("still renders, as system, when storage cannot be read", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const broken: PrefStorage = {
      get: () => Promise.reject(new Error("denied")),
      set: () => Promise.reject(new Error("denied")),
      remove: () => Promise.reject(new Error("denied")),
    };
    await mount(broken, "ja-JP");
    expect(screen.getByTestId("state").textContent).toBe("ja/system");
    // A failed save keeps the choice for this run.
    fireEvent.click(screen.getByText("en"));
    await act(async () => {});
    expect(screen.getByTestId("state").textContent).toBe("en/en");
  });

  it("refuses useT outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useT must be used within I18nProvider");
  });
});
