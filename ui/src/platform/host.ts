// Typed wrappers for the host's framework operations ("plugin:…"). They all go
// through `platform`, so a test's fake platform sees every call.
import { platform, type UnlistenFn } from "./core";

// ---- dialogs ----------------------------------------------------------------

export type MessageKind = "info" | "warning" | "error";
export type MessageButtons = "Ok" | "OkCancel" | "YesNo";
/** The label of the button the user chose; Escape or closing is "Cancel" (or "No"). */
export type MessageAnswer = "Ok" | "Cancel" | "Yes" | "No";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  buttons?: MessageButtons;
}

/** A modal message dialog; resolves when the user answers. */
export function message(text: string, options: MessageOptions = {}): Promise<MessageAnswer> {
  return platform.invoke<MessageAnswer>("plugin:dialog|message", { message: text, ...options });
}

export interface DialogFilter {
  name: string;
  /** Extensions without the dot; "*" matches every name, also one without an extension. */
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/**
 * The file open dialog: the chosen path (an array with `multiple`), or null when
 * cancelled. A chosen file becomes readable with `readTextFile` for this run.
 */
export function openDialog(
  options: OpenDialogOptions & { multiple: true },
): Promise<string[] | null>;
export function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return platform.invoke("plugin:dialog|open", { ...options });
}

// ---- files and addresses ----------------------------------------------------

/** A file's text (malformed UTF-8 becomes U+FFFD); only the app's own files and picked ones. */
export function readTextFile(path: string): Promise<string> {
  return platform.invoke<string>("plugin:fs|read_text_file", { path });
}

/** Opens an http, https or mailto address in the user's default browser. */
export async function openUrl(url: string): Promise<void> {
  await platform.invoke("plugin:shell|open", { path: url });
}

// ---- context menu ------------------------------------------------------------

export type MenuEntry = { id: string; text: string; enabled?: boolean } | { separator: true };

/** Pops a native menu up at the pointer; resolves to the chosen item's id, or null. */
export async function popupMenu(items: MenuEntry[]): Promise<string | null> {
  const { rid } = await platform.invoke<{ rid: number }>("plugin:menu|new", { items });
  try {
    return await platform.invoke<string | null>("plugin:menu|popup", { rid });
  } finally {
    platform.invoke("plugin:resources|close", { rid }).catch(() => {});
  }
}

// ---- window ------------------------------------------------------------------

/** Where the desktop puts the window buttons (GTK's `gtk-decoration-layout`). */
export interface WindowDecorations {
  /** Such as "icon,menu:minimize,maximize,close": left of the colon on the left. */
  layout: string;
  /** Two presses closer than this make a double click. */
  doubleClickMs: number;
}

export const appWindow = {
  /** Moves the window with the pointer; call from a mouse press on the page. */
  startDragging: () => platform.invoke<null>("plugin:window|start_dragging").then(() => {}),
  minimize: () => platform.invoke<null>("plugin:window|minimize").then(() => {}),
  toggleMaximize: () =>
    platform.invoke<null>("plugin:window|internal_toggle_maximize").then(() => {}),
  isMaximized: () => platform.invoke<boolean>("plugin:window|is_maximized"),
  /** Asks to close, as the desktop's close button does: the host hands it back as "app:close-requested". */
  close: () => platform.invoke<null>("plugin:window|close").then(() => {}),
  decorations: () => platform.invoke<WindowDecorations>("plugin:window|decorations"),
  hide: () => platform.invoke<null>("plugin:window|hide").then(() => {}),
  isFullscreen: () => platform.invoke<boolean>("plugin:window|is_fullscreen"),
  setFullscreen: (value: boolean) =>
    platform.invoke<null>("plugin:window|set_fullscreen", { value }).then(() => {}),
};

// ---- drag and drop -------------------------------------------------------------

export interface DropPosition {
  x: number;
  y: number;
}

/** Files dragged onto the window from other programs. */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; position: DropPosition }
  | { type: "leave" };

export const DRAG_DROP_EVENT = "plovrin://drag-drop";

/** Subscribes to the window's file drops; resolves to the function that ends it. */
export function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  return platform.listen<DragDropEvent>(DRAG_DROP_EVENT, handler);
}

// ---- notifications -------------------------------------------------------------

export type NotificationPermission = "granted" | "denied";

/** Granted while the desktop's notification service is there. */
export function isPermissionGranted(): Promise<boolean> {
  return platform.invoke<boolean>("plugin:notification|is_permission_granted");
}

export function requestPermission(): Promise<NotificationPermission> {
  return platform.invoke<NotificationPermission>("plugin:notification|request_permission");
}

/** Shows a desktop notification; the body is shown as plain text. */
export async function sendNotification(options: { title: string; body?: string }): Promise<void> {
  await platform.invoke("plugin:notification|notify", { ...options });
}

// ---- clipboard -------------------------------------------------------------------

export interface ClipboardImage {
  /** The image's MIME type as the clipboard offers it ("image/png" first). */
  type: string;
  /** Its bytes in standard base64. */
  data: string;
}

/** The system clipboard's image, or null when it holds none. */
export function readClipboardImage(): Promise<ClipboardImage | null> {
  return platform.invoke<ClipboardImage | null>("plugin:clipboard|read_image");
}

/** Puts text on the system clipboard as it is (no-break spaces kept). */
export async function writeClipboardText(text: string): Promise<void> {
  await platform.invoke("plugin:clipboard|write_text", { text });
}
