import type { ScreenOps } from "./screen";

/** Clipboard text the remote side may set in one go (decoded bytes). */
export const CLIPBOARD_MAX = 1 << 19;

// Operating system commands: only 7 (current directory) and 52 (clipboard) do
// anything; titles, colours, hyperlinks and the rest are ignored.
export function handleOsc(t: ScreenOps, data: string): void {
  if (data.startsWith("7;")) setCwd(t, data.slice(2));
  else if (data.startsWith("52;")) setClipboard(t, data.slice(3));
}

const FILE_URL = /^file:\/\/[^/]*(\/[\s\S]*)$/;

function setCwd(t: ScreenOps, url: string): void {
  const m = FILE_URL.exec(url);
  if (!m) return;
  try {
    t.cwd = decodeURIComponent(m[1]);
  } catch {
    t.cwd = m[1];
  }
}

function setClipboard(t: ScreenOps, rest: string): void {
  const semi = rest.indexOf(";");
  if (semi < 0) return;
  const data = rest.slice(semi + 1);
  if (data === "?") return; // a query: never answered
  const text = decodeBase64Utf8(data);
  if (text === null) return;
  try {
    t.client.writeClipboard?.(text);
  } catch {
    // a failed clipboard write is ignored
  }
}

const utf8 = new TextDecoder("utf-8");

/** Base64 (white space skipped, padding optional) to UTF-8 text; null when it does not decode. */
export function decodeBase64Utf8(data: string): string | null {
  let binary: string;
  try {
    binary = atob(data.replace(/[\t\n\f\r ]+/g, ""));
  } catch {
    return null;
  }
  if (binary.length > CLIPBOARD_MAX) return null;
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return utf8.decode(bytes);
}
