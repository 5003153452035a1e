// Pasted and dropped images: saved to a temporary file by the host, whose path
// is then typed into the active session as a bracketed paste. For an SSH
// session the bytes are also written to the server, and the server's path is
// typed: a program there cannot open ours.
import { hostFiles } from "../../image";
import { onDragDropEvent, type UnlistenFn } from "../../platform";
import { uploadFile } from "../../remote";
import type { StringKey } from "../../i18n";
import { errorText } from "../state";

/** A line of the string table with its values. */
export interface Notice {
  key: StringKey;
  values?: Record<string, string | number>;
}

export const imageDropExtensions = [
  "png",
  "jpg",
  "jpeg",
  "gif",
  "webp",
  "heic",
  "heif",
  "bmp",
  "svg",
  "tiff",
  "tif",
] as const;

/** Extension of a pasted image from its MIME type ("image/jpeg" gives "jpg"). */
export function pasteExtension(mime: string): string {
  const slash = mime.indexOf("/");
  const sub = slash < 0 ? "" : mime.slice(slash + 1).split("/")[0];
  return sub === "" ? "png" : sub.replace("jpeg", "jpg");
}

/** The lower-case extension of a path, letters and digits only. */
export function cleanExtension(path: string): string {
  const dot = path.lastIndexOf(".");
  return (dot < 0 ? path : path.slice(dot + 1)).toLowerCase().replace(/[^a-z0-9]/g, "");
}

const SAFE_PATH = /^[A-Za-z0-9_./+@%:,=-]+$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/**
 * The path as the shell should read it: unchanged when it holds only safe
 * characters, else single-quoted, so a cache directory with spaces or shell
 * characters can never run anything. Control characters could end the
 * bracketed paste early, so such a path is refused.
 */
export function shellSafePath(path: string): string {
  if (CONTROL.test(path)) throw new Error("temporary file path holds control characters");
  if (SAFE_PATH.test(path)) return path;
  return `'${path.replace(/'/g, `'\\''`)}'`;
}

export const bracketedPaste = (path: string) => `\x1b[200~${shellSafePath(path)}\x1b[201~`;

export interface RemoteExec {
  exec(command: string, data?: string): Promise<string>;
}

/** The path as typed: bracketed while the program asked for it, else bare. */
export const pathPaste = (path: string, bracketed: boolean) =>
  bracketed ? bracketedPaste(path) : shellSafePath(path);

export interface ImageSink {
  writeToActiveSession(text: string): void;
  setError(text: string): void;
  /** A line on what is under way (an upload's progress), or null when nothing is. */
  setNotice?(notice: Notice | null): void;
  /** The SSH client the terminal is attached to, if the session is remote. */
  activeRemote?(): RemoteExec | null;
  /** The id of the tab shown (attached or attaching); paths are typed only into it. */
  shownTab?(): string | null;
  /** Whether the active terminal's program takes pastes bracketed (mode 2004); true when unknown. */
  isBracketedPaste?(): boolean;
}

const bracketed = (sink: ImageSink) => sink.isBracketedPaste?.() ?? true;

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error ?? new Error("could not read the image"));
    reader.readAsDataURL(file);
  });
}

const saveTempImage = (data: string, extension: string) => hostFiles.saveTempImage(data, extension);

/** An upload's progress, shown once it has taken longer than this. */
export const PROGRESS_AFTER_MS = 1000;

const megabytes = (bytes: number) => `${(bytes / 1e6).toFixed(1)} MB`;

/** Uploads to the server, with a progress line while that takes long. */
async function upload(sink: ImageSink, remote: RemoteExec, data: string, extension: string) {
  let text: Notice = { key: "home_uploading" };
  let shown = false;
  const timer = setTimeout(() => {
    shown = true;
    sink.setNotice?.(text);
  }, PROGRESS_AFTER_MS);
  try {
    return await uploadFile(remote, data, extension, Date.now(), {
      onProgress: (written, total) => {
        const percent = total === 0 ? 100 : Math.floor((written * 100) / total);
        text = { key: "home_uploadProgress", values: { percent, total: megabytes(total) } };
        if (shown) sink.setNotice?.(text);
      },
    });
  } finally {
    clearTimeout(timer);
    if (shown) sink.setNotice?.(null);
  }
}

/** Where the paths typed for one paste or drop come from: this machine, or the server. */
function placeFor(sink: ImageSink) {
  const remote = sink.activeRemote?.() ?? null;
  const tab = sink.shownTab?.() ?? null;
  return {
    /** Saves the bytes; the path to type. */
    async save(data: string, extension: string): Promise<string> {
      const local = await saveTempImage(data, extension);
      return remote ? upload(sink, remote, data, extension) : local;
    },
    /**
     * The path goes only to the tab it was given on, and only while it is
     * shown: why not, or null when it may.
     */
    whyNotThere: (): string | null => {
      if (tab === (sink.shownTab?.() ?? null) && remote === (sink.activeRemote?.() ?? null))
        return null;
      return remote !== null && remote === (sink.activeRemote?.() ?? null)
        ? ANOTHER_TAB
        : ANOTHER_SESSION;
    },
  };
}

/** Another window of the same session was shown before the path was ready. */
export const ANOTHER_TAB = "another tab was shown before the image was ready; nothing was typed";
/** Another session (or none) was shown before the path was ready. */
export const ANOTHER_SESSION =
  "the terminal moved to another session before the image was ready; nothing was typed";

/** The terminal's image paste: save the bytes, type the new file's path. */
export async function pasteImageFile(
  file: Blob,
  sink: ImageSink,
  saveFailed: (err: string) => string,
): Promise<void> {
  const place = placeFor(sink);
  let text: string;
  try {
    const url = await readDataUrl(file);
    const comma = url.indexOf(",");
    const payload = comma < 0 ? "" : url.slice(comma + 1);
    if (payload === "") return;
    const path = await place.save(payload, pasteExtension(file.type));
    text = pathPaste(path, bracketed(sink));
    const moved = place.whyNotThere();
    if (moved) throw moved;
  } catch (err) {
    sink.setError(saveFailed(errorText(err)));
    return;
  }
  sink.writeToActiveSession(text);
}

/** A drop of files: every image is copied and pasted, or nothing when one fails. */
export async function handleDroppedPaths(paths: readonly string[], sink: ImageSink): Promise<void> {
  const images = paths.filter((p) =>
    (imageDropExtensions as readonly string[]).includes(cleanExtension(p)),
  );
  if (images.length === 0) return;
  const place = placeFor(sink);
  const pastes: string[] = [];
  try {
    // One after another: the host names its files by the millisecond.
    for (const path of images) {
      const data = await hostFiles.readFileBase64(path);
      pastes.push(pathPaste(await place.save(data, cleanExtension(path)), bracketed(sink)));
    }
    const moved = place.whyNotThere();
    if (moved) throw moved;
  } catch (err) {
    sink.setError(`Drop failed: ${errorText(err)}`);
    return;
  }
  for (const paste of pastes) sink.writeToActiveSession(paste);
}

const stopDefault = (event: Event) => {
  event.preventDefault();
  event.stopPropagation();
};
const PAGE_DROP_EVENTS = ["dragenter", "dragover", "drop"] as const;

/**
 * Installs the file-drop handling until the returned function runs: the page
 * never takes a dropped file itself; the web view's drops go to `onDrop`.
 */
export function installFileDrop(onDrop: (paths: string[]) => void): () => void {
  for (const type of PAGE_DROP_EVENTS) window.addEventListener(type, stopDefault, true);
  let ended = false;
  let unlisten: UnlistenFn | undefined;
  onDragDropEvent((event) => {
    if (!ended && event.type === "drop") onDrop(event.paths);
  }).then(
    (fn) => {
      if (ended) fn();
      else unlisten = fn;
    },
    (err) => console.error("Failed to register drag-drop listener:", err),
  );
  return () => {
    ended = true;
    for (const type of PAGE_DROP_EVENTS) window.removeEventListener(type, stopDefault, true);
    unlisten?.();
  };
}
