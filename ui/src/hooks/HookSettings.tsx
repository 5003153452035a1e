// "Claude Hooks" settings screen: the relay tokens, the settings snippet built
// from the newest one, and the events received lately. Its texts are fixed.

import { useCallback, useEffect, useState, type ReactNode } from "react";
import {
  NO_RELAY_MESSAGE,
  NOT_SIGNED_IN_MESSAGE,
  useBackend,
  type HookEvent,
  type HookToken,
  type PendingSignIn,
} from "../backend";
import { useLang } from "../i18n";
import { message } from "../platform";
import { AccountNoticeLines, useAccountNotice } from "./AccountNotice";
import { hookTokensListed } from "./forwarding";
import { subscribeHookEvents } from "./recentEvents";
import { buildHooksSnippet, formatTime, maskToken } from "./snippet";

const SETTINGS_PATH = "~/.claude/settings.json";

const EVENT_COLOURS: Record<string, string> = {
  Stop: "text-emerald-400",
  SubagentStop: "text-blue-400",
  Notification: "text-amber-400",
};

const SUPPORTED_EVENTS: [string, string][] = [
  ["Stop", " — Claude Code が一連の処理を完了した時。 「終わった？」を通知する基本イベント。"],
  ["SubagentStop", " — サブエージェントが作業を終えた時。 並列タスクの完了監視に。"],
  ["Notification", " — Claude Code がユーザの確認を求める時。 「次のアクションが必要」を通知。"],
];

const REVOKE_QUESTION =
  "このトークンを失効させますか？\n貼り付け済みの hooks 設定はこのトークンで POST 不能になります。";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** A failed copy is not worth a message. */
function copyText(text: string): void {
  try {
    navigator.clipboard.writeText(text).catch(() => {});
  } catch {
    // no clipboard in this web view
  }
}

const Section = ({ label, children }: { label: string; children: ReactNode }) => (
  <section aria-label={label} className="rounded-lg border border-gray-800 p-4 space-y-3">
    {children}
  </section>
);

const Icon = ({ name }: { name: string }) => (
  <span className="material-symbols-outlined" style={{ fontSize: 14 }} aria-hidden="true">
    {name}
  </span>
);

const Code = ({ children }: { children: ReactNode }) => (
  <code className="rounded bg-gray-800 px-1 font-mono text-xs">{children}</code>
);

// The relay client's words for a relay that cannot be reached (relayHttp.ts).
const UNREACHABLE = "Notification relay unreachable";

/** What waits for the relay: the sign-in of this run, and why it has not come. */
function PendingLine({ pending }: { pending: PendingSignIn }) {
  const { reason } = pending;
  return (
    <p data-testid="sign-in-pending" className="text-xs text-amber-300">
      {reason === null
        ? "通知リレーにサインインしています…"
        : reason.startsWith(UNREACHABLE)
          ? `通知リレーに接続できません（${reason}）。接続でき次第サインインし、トークンの一覧とフックの通知を再開します。`
          : `通知リレーにサインインできていません（${reason}）。サインインを続けて試し、でき次第トークンの一覧とフックの通知を再開します。`}
    </p>
  );
}

const smallButton = "rounded px-2 py-0.5 text-xs hover:bg-gray-800 disabled:opacity-40";

/** `servers`: the section on how servers reach the relay, shown under the header. */
export function HookSettings({ servers }: { servers?: ReactNode } = {}) {
  const { backend, pending = null } = useBackend();
  const signedIn = pending === null;
  // The screen's texts are fixed Japanese; its dates follow the interface's language.
  const lang = useLang();
  const notice = useAccountNotice(backend);
  // Without a relay nothing can be loaded: say so at once.
  const [tokens, setTokens] = useState<HookToken[] | null>(backend.configured ? null : []);
  // A count, so one of two overlapping runs ending does not free the buttons early.
  const [running, setRunning] = useState(0);
  const busy = running > 0;
  const [error, setError] = useState<string | null>(backend.configured ? null : NO_RELAY_MESSAGE);
  const [revealed, setRevealed] = useState<ReadonlySet<string>>(() => new Set());
  const [events, setEvents] = useState<HookEvent[]>([]);

  useEffect(() => subscribeHookEvents(setEvents), []);

  const fetchTokens = useCallback(async () => {
    try {
      const list = await backend.listHookTokens();
      setTokens(list);
      hookTokensListed(list.length);
    } catch (err) {
      setError(errorText(err));
      setTokens([]);
    }
  }, [backend]);

  const run = useCallback(async (work: () => Promise<void>) => {
    setRunning((n) => n + 1);
    setError(null);
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRunning((n) => n - 1);
    }
  }, []);

  // Loaded again once a pending sign-in succeeds.
  useEffect(() => {
    if (backend.configured) void run(fetchTokens);
  }, [backend, run, fetchTokens, signedIn]);

  const issue = () =>
    run(async () => {
      const { token } = await backend.issueHookToken();
      setRevealed((set) => new Set(set).add(token));
      await fetchTokens();
    });

  const revoke = async (token: string) => {
    const answer = await message(REVOKE_QUESTION, { kind: "warning", buttons: "OkCancel" }).catch(
      () => "Cancel",
    );
    if (answer !== "Ok") return;
    await run(async () => {
      await backend.revokeHookToken(token);
      await fetchTokens();
    });
  };

  const toggle = (token: string) =>
    setRevealed((set) => {
      const next = new Set(set);
      if (!next.delete(token)) next.add(token);
      return next;
    });

  const newest = tokens?.[0];
  const snippet = newest ? buildHooksSnippet(newest.token) : "";

  return (
    <div data-testid="screen-hooks" className="max-w-3xl mx-auto p-6 space-y-8">
      <Section label="header">
        <h1 className="text-lg font-semibold text-gray-100">Claude Hooks</h1>
        <p className="text-sm text-gray-400">
          Claude Code のライフサイクルイベント（Stop / SubagentStop / Notification）を
          匿名アカウント宛に転送するためのトークンと、`{SETTINGS_PATH}` に貼る
          スニペットを発行します。トークンはこの匿名 UID にのみ紐付き、いつでも失効できます。
        </p>
        <AccountNoticeLines notice={notice} />
      </Section>

      {servers}

      <Section label="tokens">
        <div className="flex items-center justify-between">
          <h2 className="text-sm font-semibold text-gray-200">トークン</h2>
          <button
            className="flex items-center gap-1 rounded bg-gray-800 px-2 py-1 text-xs text-gray-100 hover:bg-gray-700 disabled:opacity-40"
            disabled={busy}
            onClick={issue}
          >
            <Icon name="add" />
            <span>新しいトークンを発行</span>
          </button>
        </div>
        {pending && <PendingLine pending={pending} />}
        {/* "Not signed in" says nothing the pending line does not. */}
        {error !== null && !(pending && error === NOT_SIGNED_IN_MESSAGE) && (
          <div
            role="alert"
            className="rounded border border-red-800 bg-red-950 p-2 text-xs text-red-300"
          >
            {error}
          </div>
        )}
        {tokens === null ? (
          <p className="text-xs text-gray-500">読み込み中…</p>
        ) : tokens.length === 0 ? (
          <p className="text-xs text-gray-500">
            まだトークンがありません。「新しいトークンを発行」をクリックしてください。
          </p>
        ) : (
          <ul className="space-y-2">
            {tokens.map((t) => {
              const shown = revealed.has(t.token);
              return (
                <li
                  key={t.token}
                  data-testid="token"
                  className="rounded border border-gray-800 p-2 space-y-1"
                >
                  <div className="flex justify-between text-xs text-gray-300">
                    <span>
                      name: <span>{t.name}</span>
                    </span>
                    <span className="text-[11px] text-gray-500">
                      作成: {formatTime(t.createdAt, lang)} · 最終利用:{" "}
                      {formatTime(t.lastUsedAt, lang)}
                    </span>
                  </div>
                  <div className="flex items-center gap-2">
                    <span
                      data-testid="token-text"
                      className="flex-1 truncate font-mono text-xs text-gray-200"
                    >
                      {shown ? t.token : maskToken(t.token)}
                    </span>
                    <button
                      className={`${smallButton} text-gray-300`}
                      onClick={() => toggle(t.token)}
                    >
                      {shown ? "隠す" : "表示"}
                    </button>
                    <button
                      className={`${smallButton} text-gray-300`}
                      onClick={() => copyText(t.token)}
                    >
                      コピー
                    </button>
                    <button
                      className={`${smallButton} text-red-400`}
                      disabled={busy}
                      onClick={() => void revoke(t.token)}
                    >
                      失効
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </Section>

      {newest && (
        <Section label="snippet">
          <div className="flex items-center justify-between">
            <h2 className="text-sm font-semibold text-gray-200">
              <Code>{SETTINGS_PATH}</Code> 用スニペット
            </h2>
            <button
              className="flex items-center gap-1 rounded bg-gray-800 px-2 py-1 text-xs text-gray-100 hover:bg-gray-700"
              onClick={() => copyText(snippet)}
            >
              <Icon name="content_copy" />
              <span>スニペットをコピー</span>
            </button>
          </div>
          <p data-testid="snippet-hint" className="text-xs text-gray-400">
            最新トークン（<Code>{newest.name}</Code>）で発行されたスニペットです。 これを{" "}
            <Code>{SETTINGS_PATH}</Code> の <Code>hooks</Code> 配下にマージしてください。
          </p>
          <pre
            data-testid="snippet"
            className="max-h-[420px] overflow-auto rounded bg-gray-950 p-3 font-mono text-xs text-gray-200"
          >
            {snippet}
          </pre>
        </Section>
      )}

      <Section label="recent events">
        <h2 className="text-sm font-semibold text-gray-200">最近のイベント</h2>
        <p className="text-xs text-gray-500">
          Claude Code から受信した直近 50 件。新着が来るとデスクトップの通知も発火します。
        </p>
        <ul className="max-h-[320px] overflow-auto space-y-1">
          {events.length === 0 ? (
            <li className="text-xs text-gray-500">まだ受信したイベントはありません。</li>
          ) : (
            events.map((e) => (
              <li key={e.id} data-testid="event" className="flex justify-between text-xs">
                <span className={`font-mono ${EVENT_COLOURS[e.event] ?? "text-gray-300"}`}>
                  {e.event}
                </span>
                <span className="text-gray-500">{formatTime(e.receivedAt, lang)}</span>
              </li>
            ))
          )}
        </ul>
      </Section>

      <Section label="supported events">
        <h2 className="text-sm font-semibold text-gray-200">対応イベント</h2>
        <ul className="space-y-1 text-xs text-gray-400">
          {SUPPORTED_EVENTS.map(([name, text]) => (
            <li key={name}>
              <span className="font-mono text-gray-200">{name}</span>
              {text}
            </li>
          ))}
        </ul>
      </Section>
    </div>
  );
}
