/**
 * Puts text on the system clipboard from a key gesture. The web view's own
 * copy command comes first, with our text in its copy event: it works in
 * WebKitGTK, where the asynchronous clipboard may not; failures are ignored.
 */
export function copyToClipboard(text: string): void {
  const onCopy = (e: ClipboardEvent) => {
    e.clipboardData?.setData("text/plain", text);
    e.preventDefault();
  };
  document.addEventListener("copy", onCopy, true);
  let copied = false;
  try {
    copied = typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    copied = false;
  } finally {
    document.removeEventListener("copy", onCopy, true);
  }
  if (!copied) navigator.clipboard?.writeText(text).catch(() => {});
}
