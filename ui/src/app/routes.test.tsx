// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter, useLocation, useNavigate } from "react-router";
import { I18nProvider } from "../i18n";
import { createPrefStorage, memoryStorage } from "../store";
import { AppRoutes } from "./routes";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Probe() {
  const location = useLocation();
  const navigate = useNavigate();
  return (
    <>
      <output data-testid="path">{location.pathname}</output>
      <button onClick={() => navigate(-1)}>back</button>
    </>
  );
}

async function show(entries: string[], pref?: string) {
  const prefs = memoryStorage(pref ? { language_pref: pref } : {});
  render(
    <I18nProvider storage={createPrefStorage(prefs)}>
      <MemoryRouter initialEntries={entries} initialIndex={entries.length - 1}>
        <AppRoutes />
        <Probe />
      </MemoryRouter>
    </I18nProvider>,
  );
  await act(async () => {});
  return prefs;
}

const path = () => screen.getByTestId("path").textContent;

describe("routes", () => {
  it.each([
    ["/settings", "/settings/servers", "screen-servers"],
    ["/servers", "/settings/servers", "screen-servers"],
    ["/index.html", "/", "empty-state"],
    ["/no/such/place", "/", "empty-state"],
    ["/settings/nothing", "/", "empty-state"],
  ])("replaces %s by %s, and back does not return to it", async (from, to, shown) => {
    await show(["/settings/image", from]);
    expect(path()).toBe(to);
    expect(screen.queryByTestId(shown)).not.toBeNull();
    fireEvent.click(screen.getByText("back"));
    expect(path()).toBe("/settings/image");
  });

  it.each([
    ["/settings/servers", "screen-servers"],
    ["/settings/image", "screen-image"],
    ["/settings/hooks", "screen-hooks"],
    ["/settings/language", "screen-language"],
    ["/settings/fonts", "screen-fonts"],
  ])("shows %s inside the settings layout, inside the workspace", async (at, shown) => {
    await show([at]);
    expect(path()).toBe(at);
    const workspace = screen.getByTestId("workspace");
    expect(workspace.contains(screen.getByTestId("sidebar"))).toBe(true);
    expect(screen.getByTestId("settings").contains(screen.getByTestId(shown))).toBe(true);
    expect(screen.queryByTestId("empty-state")).toBeNull();
  });

  it.each([
    ["ja-JP", "サーバーが未登録です。"],
    ["en-US", "No servers configured."],
  ])("shows the workspace in the platform's language (%s)", async (tag, text) => {
    vi.spyOn(navigator, "language", "get").mockReturnValue(tag);
    await show(["/"]);
    expect(screen.getByTestId("workspace").contains(await screen.findByText(text))).toBe(true);
  });

  it("switches language at once and keeps the choice", async () => {
    vi.spyOn(navigator, "language", "get").mockReturnValue("ja-JP");
    const prefs = await show(["/settings/language"]);
    expect(screen.getByTestId("sidebar").textContent).toContain("設定");
    fireEvent.click(screen.getByText("English"));
    expect(screen.getByTestId("sidebar").textContent).toContain("Settings");
    expect(screen.getByTestId("sidebar").textContent).not.toContain("設定");
    await act(async () => {});
    expect(prefs.getItem("language_pref")).toBe("en");
  });
});
