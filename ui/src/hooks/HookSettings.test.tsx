// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BackendContext,
  BackendError,
  createNoBackend,
  createRelayBackend,
  setBackend,
  type Backend,
  type BackendUser,
} from "../backend";
import {
  deadRelayUrl,
  haveRelay,
  startRelay,
  until,
  type RelayProcess,
} from "../backend/testing/relay";
import { I18nProvider } from "../i18n";
import { createPrefStorage, memoryStorage } from "../store";
import { HookSettings } from "./HookSettings";
import { startHookEventListener } from "./recentEvents";
import { buildHooksSnippet, formatTime, maskToken } from "./snippet";
import { installFakeHost, type FakeHost } from "./testing/fakeHost";

const copied: string[] = [];
beforeAll(() => {
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: { writeText: async (text: string) => void copied.push(text) },
  });
});

let host: FakeHost;
afterEach(() => {
  cleanup();
  host?.restore();
  copied.length = 0;
  vi.restoreAllMocks();
});

function mount(backend: Backend, user: BackendUser | null) {
  return render(
    <BackendContext.Provider value={{ backend, user }}>
      <HookSettings />
    </BackendContext.Provider>,
  );
}

const section = (name: string) => screen.getByRole("region", { name });
const button = (name: string | RegExp, within_: HTMLElement = document.body) =>
  within(within_).getByRole("button", { name }) as HTMLButtonElement;
const tokenTexts = () => screen.queryAllByTestId("token-text").map((e) => e.textContent);
const EMPTY = "まだトークンがありません。「新しいトークンを発行」をクリックしてください。";

describe("hooks screen times", () => {
  it.each([
    ["ja", /^2026\/12\/16 \d+:21:33$/],
    ["en", /^12\/16\/2026, \d+:21:33 [AP]M$/],
  ])("follow the interface's language (%s)", async (lang, shape) => {
    const createdAt = Date.UTC(2026, 11, 16, 12, 21, 33);
    const backend: Backend = {
      ...createNoBackend(),
      configured: true,
      listHookTokens: async () => [{ token: "abcdef0123456789", name: "n", createdAt }],
    };
    render(
      <I18nProvider storage={createPrefStorage(memoryStorage({ language_pref: lang }))}>
        <BackendContext.Provider value={{ backend, user: { uid: "u" } }}>
          <HookSettings />
        </BackendContext.Provider>
      </I18nProvider>,
    );
    const token = await screen.findByTestId("token");
    const created = formatTime(createdAt, lang);
    expect(created).toMatch(shape);
    expect(token.textContent).toContain(`作成: ${created} · 最終利用: —`);
  });
});

describe("hooks screen without a relay", () => {
  it("says so at once and shows the fixed texts", () => {
    mount(createNoBackend(), null);
    expect(screen.getByRole("alert").textContent).toBe("No notification relay is configured");
    expect(section("header").textContent).toBe(
      "Claude Hooks" +
        "Claude Code のライフサイクルイベント（Stop / SubagentStop / Notification）を 匿名アカウント宛に転送するためのトークンと、" +
        "`~/.claude/settings.json` に貼る スニペットを発行します。トークンはこの匿名 UID にのみ紐付き、いつでも失効できます。",
    );
    expect(section("tokens").textContent).toContain(EMPTY);
    expect(screen.queryByRole("region", { name: "snippet" })).toBeNull();
    expect(section("recent events").textContent).toBe(
      "最近のイベント" +
        "Claude Code から受信した直近 50 件。新着が来るとデスクトップの通知も発火します。" +
        "まだ受信したイベントはありません。",
    );
    expect(section("supported events").textContent).toBe(
      "対応イベント" +
        "Stop — Claude Code が一連の処理を完了した時。 「終わった？」を通知する基本イベント。" +
        "SubagentStop — サブエージェントが作業を終えた時。 並列タスクの完了監視に。" +
        "Notification — Claude Code がユーザの確認を求める時。 「次のアクションが必要」を通知。",
    );
  });

  it("shows an unreachable relay's message and an empty list", async () => {
    const backend = createRelayBackend({ url: await deadRelayUrl(), storage: memoryStorage() });
    mount(backend, null);
    expect(section("tokens").textContent).toContain("読み込み中…");
    await screen.findByRole("alert");
    expect(screen.getByRole("alert").textContent).not.toBe("");
    expect(section("tokens").textContent).toContain(EMPTY);
    expect(button(/新しいトークンを発行/).disabled).toBe(false);
  });
});

describe.skipIf(!haveRelay)("hooks screen against the relay", () => {
  let relay: RelayProcess;
  let backend: Backend;
  let user: BackendUser;
  const revokes: string[] = [];

  beforeAll(async () => {
    relay = await startRelay();
    const real = createRelayBackend({ url: relay.url, storage: memoryStorage() });
    backend = {
      ...real,
      revokeHookToken: (token) => {
        revokes.push(token);
        return real.revokeHookToken(token);
      },
    };
    user = await backend.signInAnonymously();
    // The page's own feed follows this backend's user.
    setBackend(backend);
    startHookEventListener();
  });
  afterAll(async () => {
    // The page's feed lives on; its stream breaking with the relay is expected here.
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await relay?.dispose();
  });
  beforeEach(() => {
    revokes.length = 0;
  });

  it("issues a token shown in full with its snippet; a later visit masks it", async () => {
    host = installFakeHost();
    const first = mount(backend, user);
    await screen.findByText(EMPTY);
    expect(screen.queryByRole("region", { name: "snippet" })).toBeNull();

    fireEvent.click(button(/新しいトークンを発行/));
    expect(button(/新しいトークンを発行/).disabled).toBe(true);
    await screen.findByTestId("snippet");
    const [{ token }] = await backend.listHookTokens();
    expect(tokenTexts()).toEqual([token]);
    expect(button(/新しいトークンを発行/).disabled).toBe(false);
    expect(screen.getByTestId("snippet").textContent).toBe(buildHooksSnippet(token));
    fireEvent.click(button(/スニペットをコピー/));
    await until(() => copied.length === 1, "the snippet copied");
    expect(copied).toEqual([buildHooksSnippet(token)]);
    first.unmount();

    mount(backend, user);
    await until(() => tokenTexts().length === 1, "the list");
    expect(tokenTexts()).toEqual([maskToken(token)]);
    fireEvent.click(button("コピー"));
    await until(() => copied.length === 2, "the token copied");
    expect(copied[1]).toBe(token);
    fireEvent.click(button("表示"));
    expect(tokenTexts()).toEqual([token]);
    fireEvent.click(button("隠す"));
    expect(tokenTexts()).toEqual([maskToken(token)]);
    expect(screen.getByTestId("token").textContent).toMatch(/作成: .+ · 最終利用: —/);
  });

  it("builds the snippet from the newest token and revokes only after Ok", async () => {
    await backend.issueHookToken("newest");
    const tokens = await backend.listHookTokens();
    expect(tokens[0].name).toBe("newest");
    const answers = { dialog: "Cancel" as "Ok" | "Cancel" };
    host = installFakeHost(answers);
    mount(backend, user);
    await until(() => tokenTexts().length === tokens.length, "the list");
    expect(screen.getByTestId("snippet-hint").textContent).toBe(
      "最新トークン（newest）で発行されたスニペットです。 これを ~/.claude/settings.json の hooks 配下にマージしてください。",
    );
    expect(screen.getByTestId("snippet").textContent).toBe(buildHooksSnippet(tokens[0].token));

    const revokeNewest = () => button("失効", screen.getAllByTestId("token")[0]);
    fireEvent.click(revokeNewest());
    await until(() => host.count("plugin:dialog|message") === 1, "the question");
    await act(async () => {});
    expect(host.calls.find((c) => c.cmd === "plugin:dialog|message")?.args).toEqual({
      message:
        "このトークンを失効させますか？\n貼り付け済みの hooks 設定はこのトークンで POST 不能になります。",
      kind: "warning",
      buttons: "OkCancel",
    });
    expect(revokes).toEqual([]);
    expect(revokeNewest().disabled).toBe(false);
    expect(tokenTexts()).toHaveLength(tokens.length);

    answers.dialog = "Ok";
    fireEvent.click(revokeNewest());
    await until(() => tokenTexts().length === tokens.length - 1, "the shorter list");
    expect(revokes).toEqual([tokens[0].token]);
    expect(screen.getByTestId("snippet").textContent).toBe(buildHooksSnippet(tokens[1].token));
  });

  it("shows a failed issue's or revoke's message and keeps the list", async () => {
    host = installFakeHost({ dialog: "Ok" });
    const failing: Backend = {
      ...backend,
      issueHookToken: () =>
        Promise.reject(new BackendError("resource-exhausted", "Too many tokens")),
      revokeHookToken: () => backend.revokeHookToken("no-such-token"),
    };
    mount(failing, user);
    await until(() => tokenTexts().length > 0, "the list");
    const before = tokenTexts();
    fireEvent.click(button(/新しいトークンを発行/));
    await until(() => screen.queryByRole("alert")?.textContent === "Too many tokens", "the error");
    expect(tokenTexts()).toEqual(before);
    expect(button(/新しいトークンを発行/).disabled).toBe(false);

    // The next action clears the old error; its own failure replaces it.
    fireEvent.click(button("失効", screen.getAllByTestId("token")[0]));
    await until(
      () =>
        !["Too many tokens", undefined].includes(
          screen.queryByRole("alert")?.textContent ?? undefined,
        ),
      "the revoke's error",
    );
    expect(tokenTexts()).toEqual(before);
  });

  it("lists received events newest first, coloured by name", async () => {
    host = installFakeHost({ granted: true });
    mount(backend, user);
    const [{ token }] = await backend.listHookTokens();
    for (const name of ["Stop", "SubagentStop", "Notification", "PreCompact"]) {
      expect((await relay.notify(token, { hook_event_name: name })).status).toBe(200);
    }
    await until(() => screen.queryAllByTestId("event").length === 4, "four events");
    const names = screen.getAllByTestId("event").map((e) => e.firstElementChild!);
    expect(names.map((e) => [e.textContent, e.className.match(/text-\w+-\d+/)?.[0]])).toEqual([
      ["PreCompact", "text-gray-300"],
      ["Notification", "text-amber-400"],
      ["SubagentStop", "text-blue-400"],
      ["Stop", "text-emerald-400"],
    ]);
  });
});
