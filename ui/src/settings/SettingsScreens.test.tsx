// @vitest-environment jsdom
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { nativePlatform, setPlatform } from "../platform";
import { createJsonStore, memoryStorage } from "../store";
import { FontSettings } from "./FontSettings";
import { ImageSettings } from "./ImageSettings";
import { LanguageSettings } from "./LanguageSettings";
import { SettingsLayout } from "./SettingsLayout";
import { fakeHost, renderIn } from "./testing/screens";

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setPlatform(nativePlatform);
});

function Where() {
  return <output data-testid="path">{useLocation().pathname}</output>;
}

async function showSettings(lang: "ja" | "en", at: string) {
  await renderIn(
    lang,
    <MemoryRouter initialEntries={[at]}>
      <Routes>
        <Route path="/settings" element={<SettingsLayout contactUrl="https://example.com/form" />}>
          <Route path="servers" element={<p>servers screen</p>} />
          <Route path="language" element={<LanguageSettings />} />
        </Route>
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}

const pressed = () =>
  screen
    .getAllByRole("button")
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent);

describe("SettingsLayout", () => {
  it("lists the entries, marks the current one, shows the version", async () => {
    fakeHost();
    await showSettings("ja", "/settings/servers");
    const links = screen.getAllByRole("link");
    expect(links.map((a) => [a.getAttribute("href"), a.textContent])).toEqual([
      ["/settings/servers", "dnsサーバー"],
      ["/settings/image", "image画像アップロード"],
      ["/settings/hooks", "notifications_activeClaude Hooks"],
      ["/settings/language", "language言語"],
      ["/settings/fonts", "text_fieldsフォント"],
    ]);
    expect(links.map((a) => a.getAttribute("aria-current"))).toEqual([
      "page",
      null,
      null,
      null,
      null,
    ]);
    expect(screen.queryByText("設定")).not.toBeNull();
    expect(screen.queryByText("v1.0.0")).not.toBeNull();
  });

  it("opens the contact form in the browser and stays on the screen", async () => {
    const host = fakeHost();
    await showSettings("en", "/settings/servers");
    fireEvent.click(screen.getByRole("button", { name: /Contact/ }));
    await waitFor(() => expect(host.calls).toHaveLength(1));
    expect(host.calls[0]).toEqual({
      cmd: "plugin:shell|open",
      args: { path: "https://example.com/form" },
    });
    expect(screen.getByTestId("path").textContent).toBe("/settings/servers");
    expect(screen.queryByText("servers screen")).not.toBeNull();
  });

  it("switches the navigation and the screen to English at once; the title stays", async () => {
    fakeHost();
    await showSettings("ja", "/settings/language");
    expect(pressed()).toEqual(["日本語check"]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Language");
    fireEvent.click(screen.getByText("English"));
    expect(pressed()).toEqual(["Englishcheck"]);
    expect(screen.queryByText("Settings")).not.toBeNull();
    expect(screen.queryByText("Servers")).not.toBeNull();
    expect(screen.queryByText("System")).not.toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Language");
  });
});

describe("ImageSettings", () => {
  it("shows 1280px and medium with nothing stored, and writes nothing until a click", async () => {
    const storage = memoryStorage();
    const store = createJsonStore(storage);
    const merge = vi.spyOn(store, "merge");
    await renderIn("en", <ImageSettings store={store} />);
    expect(pressed()).toEqual(["1280px", "Medium (0.6)"]);
    expect(merge).not.toHaveBeenCalled();
    expect(storage.getItem("ov:settings.general")).toBeNull();
  });

  it("shows stored values, highlights none for an unknown one, and merges one field", async () => {
    const storage = memoryStorage({
      "ov:settings.general": JSON.stringify({ imageMaxSize: 999, imageQuality: 0.4, other: "x" }),
    });
    await renderIn("ja", <ImageSettings store={createJsonStore(storage)} />);
    await waitFor(() => expect(pressed()).toEqual(["低 (0.4)"]));
    fireEvent.click(screen.getByText("オリジナル"));
    expect(pressed()).toEqual(["オリジナル", "低 (0.4)"]);
    await waitFor(() =>
      expect(JSON.parse(storage.getItem("ov:settings.general")!)).toEqual({
        imageMaxSize: 0,
        imageQuality: 0.4,
        other: "x",
      }),
    );
  });
});

describe("FontSettings", () => {
  it("checks the current font, stores a choice and announces it", async () => {
    localStorage.setItem("terminal_font", "Monaco");
    const changed = vi.fn();
    window.addEventListener("terminal-font-change", changed);
    await renderIn("en", <FontSettings />);
    expect(pressed()[0]).toContain("Monaco");
    const rows = screen.getAllByRole("button");
    expect(rows.map((r) => r.firstElementChild?.firstElementChild?.textContent)).toEqual([
      "JetBrains Mono",
      "Menlo",
      "SF Mono",
      "Monaco",
      "Courier New",
      "System Monospace",
    ]);
    const sample = screen.getAllByText("AaBb 0123 → ←")[2] as HTMLElement;
    expect(sample.style.fontFamily).toContain("SF Mono");
    expect(sample.style.fontFamily).toContain("Menlo");

    fireEvent.click(rows[5]);
    expect(localStorage.getItem("terminal_font")).toBe("ui-monospace");
    expect(changed).toHaveBeenCalledTimes(1);
    expect(pressed()).toHaveLength(1);
    expect(pressed()[0]).toContain("System Monospace");
    window.removeEventListener("terminal-font-change", changed);
  });
});
