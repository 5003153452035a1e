// The Claude Code settings snippet that posts each hook event to the relay.

import { notifyHookUrl, type TokenTime } from "../backend";

/** The hook events the relay turns into notifications, in settings order. */
export const HOOK_EVENT_NAMES = ["Stop", "SubagentStop", "Notification"] as const;

/** One shell word in single quotes; a quote inside closes, escapes and reopens. */
export function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

/** The command Claude Code runs: it posts the hook's JSON input (its stdin) to the relay. */
export function hookCommandLine(token: string, url: string = notifyHookUrl): string {
  return [
    "curl -sS -X POST",
    shellQuote(url),
    "-H",
    shellQuote(`Authorization: Bearer ${token}`),
    "-H 'Content-Type: application/json' --data-binary @-",
  ].join(" ");
}

/** The `hooks` object to merge into ~/.claude/settings.json, as indented JSON text. */
export function buildHooksSnippet(token: string, url: string = notifyHookUrl): string {
  const handler = {
    matcher: "",
    hooks: [{ type: "command", command: hookCommandLine(token, url) }],
  };
  const hooks = Object.fromEntries(HOOK_EVENT_NAMES.map((name) => [name, [handler]]));
  return JSON.stringify({ hooks }, null, 2);
}

/** First 6 characters, "…", last 4 (short tokens overlap). */
export function maskToken(token: string): string {
  return `${token.slice(0, 6)}…${token.slice(-4)}`;
}

/**
 * A token or event time as local date and time in the interface's language
 * (`locale`, such as "ja" or "en"); absent, zero or unreadable is "—".
 */
export function formatTime(time: TokenTime | undefined, locale?: string): string {
  if (time === null || time === undefined || time === 0 || time === "") return "—";
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? "—" : date.toLocaleString(locale);
}
