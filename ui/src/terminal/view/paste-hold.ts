import type { ClipboardEvent } from "react";
import { pasteText } from "../model/paste";

/** Longest wait for the clipboard's image before a paste goes on as text. */
const CLIPBOARD_IMAGE_WAIT_MS = 2000;

/** What a paste needs from its view, read anew on every paste (props change). */
export interface PasteTarget {
  /** Sends text as typed input. */
  send(text: string, stamp: number): void;
  /** The program asked for pasted text between markers (mode 2004). */
  bracketed(): boolean;
  focusInput(): void;
  onImagePaste?: (file: File) => void;
  /** The clipboard's image from the host, for a paste that brought none. */
  clipboardImage?: () => Promise<Blob | null>;
}

/**
 * Paste, and the keys typed while it waits. The host reads the clipboard's
 * image before the web view reads anything (the web view cuts an image at 1
 * MiB, and the clipboard's owner may then answer no one else); meanwhile
 * input is held, so that nothing typed overtakes the paste.
 */
export class PasteHold {
  private held: [string, number][] | null = null;
  /** The time stamp of the paste gesture whose web view paste runs now. */
  private gesture: number | null = null;

  constructor(private readonly target: () => PasteTarget) {}

  /** Holds input while a paste waits for the clipboard; true when it was held. */
  hold(text: string, stamp: number): boolean {
    if (!this.held) return false;
    this.held.push([text, stamp]);
    return true;
  }

  /** A paste gesture of ours (a key, the menu). */
  paste(stamp = performance.now()): void {
    const t = this.target();
    t.focusInput();
    if (t.onImagePaste && t.clipboardImage && !this.held) {
      this.askImage(t.clipboardImage, t.onImagePaste, () => this.pasteFromWebView(stamp));
    } else this.pasteFromWebView(stamp);
  }

  /** The paste event on the hidden input: ours, or the web view's own. */
  onPaste(e: ClipboardEvent<HTMLTextAreaElement>): void {
    const data = e.clipboardData;
    if (!data) return;
    const t = this.target();
    const onImage = t.onImagePaste;
    // Our own paste has asked the host already; the web view's own (a paste
    // we did not start) has not.
    const gesture = this.gesture;
    const stamp = gesture ?? e.timeStamp;
    const ask = gesture === null && !this.held ? t.clipboardImage : undefined;
    if (onImage) {
      for (const item of Array.from(data.items ?? [])) {
        if (!item.type.startsWith("image/")) continue;
        const file = item.getAsFile();
        if (!file) continue;
        e.preventDefault();
        // The web view's copy may be cut short: the host's is whole.
        if (ask) this.askImage(ask, onImage, () => onImage(file));
        else onImage(file);
        return;
      }
    }
    const text = data.getData("text/plain");
    if (onImage && ask) {
      e.preventDefault();
      this.askImage(ask, onImage, () => text && this.sendText(text, stamp));
      return;
    }
    if (text) {
      e.preventDefault();
      this.sendText(text, stamp);
    }
  }

  private sendText(text: string, stamp: number): void {
    const t = this.target();
    t.send(pasteText(text, t.bracketed()), stamp);
  }

  /** The web view's paste, run at once (it lets the page read the clipboard): `onPaste`. */
  private pasteFromWebView(stamp: number): void {
    this.gesture = stamp;
    try {
      document.execCommand("paste");
    } finally {
      this.gesture = null;
    }
  }

  /** Asks the host for the clipboard's image, holding input meanwhile; `none` runs when it has none. */
  private askImage(
    ask: () => Promise<Blob | null>,
    onImage: (f: File) => void,
    none: () => void,
  ): void {
    this.held = [];
    const timeout = new Promise<null>((r) => setTimeout(() => r(null), CLIPBOARD_IMAGE_WAIT_MS));
    Promise.race([ask().catch(() => null), timeout])
      .then((blob) => {
        const held = this.held ?? [];
        this.held = null;
        if (blob) onImage(new File([blob], "clipboard", { type: blob.type }));
        else none();
        const send = this.target().send;
        for (const [text, at] of held) send(text, at);
      })
      .catch(() => {
        this.held = null;
      });
  }
}
