// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform, DRAG_DROP_EVENT } from "../../platform";
import {
  bracketedPaste,
  cleanExtension,
  handleDroppedPaths,
  installFileDrop,
  pasteExtension,
  pasteImageFile,
  shellSafePath,
} from "./images";
import type { Notice } from "./images";
import { fakeHost } from "./testing/fakes";
import { UPLOAD_CHUNK } from "../../remote";

afterEach(() => {
  setPlatform(nativePlatform);
  vi.restoreAllMocks();
});

const ESC = "\x1b";

function sink() {
  const written: string[] = [];
  const errors: string[] = [];
  return {
    written,
    errors,
    writeToActiveSession: (t: string) => written.push(t),
    setError: (t: string) => errors.push(t),
  };
}

describe("images for an SSH session", () => {
  it("writes the saved bytes to the server and types the server's path", async () => {
    fakeHost((cmd) => (cmd === "save_temp_image" ? "/local/cache/plvr-1.png" : null));
    const s = sink();
    const execs: string[] = [];
    const remote = {
      exec: async (cmd: string, data?: string) => {
        execs.push(cmd, data ?? "");
        if (cmd.includes("set -C")) return "FILE=/home/u/.cache/plvr-images/plvr-9.png\n";
        if (cmd.startsWith("wc -c")) return "3\n";
        return "OK\n";
      },
    };
    await pasteImageFile(
      new Blob(["abc"], { type: "image/png" }),
      { ...s, activeRemote: () => remote },
      (e) => e,
    );
    expect(s.errors).toEqual([]);
    expect(s.written).toEqual([bracketedPaste("/home/u/.cache/plvr-images/plvr-9.png")]);
    expect(execs).toContain("YWJj");
  });

  it("shows an upload's progress once it takes longer than a second, and clears it", async () => {
    fakeHost((cmd) => (cmd === "save_temp_image" ? "/local/cache/plvr-1.png" : null));
    const s = sink();
    const notices: (Notice | null)[] = [];
    const remote = {
      exec: async (cmd: string) => {
        if (cmd.includes("set -C")) return "FILE=/srv/plvr-1.png\n";
        if (cmd.includes(" dd ")) await new Promise((r) => setTimeout(r, 600));
        return "OK\n";
      },
    };
    // Four chunks, three at a time: two rounds of 600 ms.
    const bytes = new Uint8Array(((UPLOAD_CHUNK / 4) * 3 * 7) / 2);
    await pasteImageFile(
      new Blob([bytes], { type: "image/png" }),
      { ...s, activeRemote: () => remote, setNotice: (t) => notices.push(t) },
      (e) => e,
    );
    expect(s.errors).toEqual([]);
    expect(notices.at(-1)).toBeNull();
    expect(notices.slice(0, -1)).toContainEqual({
      key: "home_uploadProgress",
      values: { percent: 85, total: "0.3 MB" },
    });
    // A short upload shows nothing.
    notices.length = 0;
    await pasteImageFile(
      new Blob(["abc"], { type: "image/png" }),
      { ...s, activeRemote: () => remote, setNotice: (t) => notices.push(t) },
      (e) => e,
    );
    expect(notices).toEqual([]);
  });

  it("types nothing when the terminal moved to another session meanwhile", async () => {
    fakeHost((cmd) => (cmd === "save_temp_image" ? "/local/cache/plvr-1.png" : null));
    const s = sink();
    let active: { exec: (c: string) => Promise<string> } | null = null;
    const remote = {
      exec: async (cmd: string) => {
        active = null; // the user picked a local tab
        if (cmd.includes("set -C")) return "FILE=/srv/plvr-1.png\n";
        return cmd.startsWith("wc -c") ? "3\n" : "OK\n";
      },
    };
    active = remote;
    await pasteImageFile(
      new Blob(["abc"], { type: "image/png" }),
      { ...s, activeRemote: () => active },
      (e) => e,
    );
    expect(s.written).toEqual([]);
    expect(s.errors[0]).toMatch(/another session/);
  });

  it("says another tab was shown when the switch stayed in the session", async () => {
    fakeHost((cmd) => (cmd === "save_temp_image" ? "/local/cache/plvr-1.png" : null));
    const s = sink();
    let tab = "S:work:@1";
    const remote = {
      exec: async (cmd: string) => {
        tab = "S:work:@2"; // another window of the same session
        if (cmd.includes("set -C")) return "FILE=/srv/plvr-1.png\n";
        return cmd.startsWith("wc -c") ? "3\n" : "OK\n";
      },
    };
    await pasteImageFile(
      new Blob(["abc"], { type: "image/png" }),
      { ...s, activeRemote: () => remote, shownTab: () => tab },
      (e) => e,
    );
    expect(s.written).toEqual([]);
    expect(s.errors).toEqual([
      "another tab was shown before the image was ready; nothing was typed",
    ]);
  });
});

describe("extensions", () => {
  it.each([
    ["image/png", "png"],
    ["image/jpeg", "jpg"],
    ["image/svg+xml", "svg+xml"],
    ["image/", "png"],
    ["", "png"],
    ["image/x/y", "x"],
  ])("paste of %j is saved as %j", (mime, ext) => expect(pasteExtension(mime)).toBe(ext));

  it.each([
    ["/a/photo.Jpeg", "jpeg"],
    ["/a/b.tar.PNG", "png"],
    ["/a/odd.pn-g", "png"],
    ["noext", "noext"],
  ])("dropped %j has extension %j", (path, ext) => expect(cleanExtension(path)).toBe(ext));
});

describe("bracketed path paste", () => {
  it("types a plain path as it is", () => {
    expect(bracketedPaste("/Users/me/Library/Caches/plvr-1.png")).toBe(
      `${ESC}[200~/Users/me/Library/Caches/plvr-1.png${ESC}[201~`,
    );
  });

  it("quotes a path the shell would otherwise read as commands", () => {
    expect(shellSafePath("/tmp/a b/plvr-1.png")).toBe("'/tmp/a b/plvr-1.png'");
    expect(shellSafePath("/tmp/$(rm -rf x);'q'/p.png")).toBe(
      `'/tmp/$(rm -rf x);'\\''q'\\''/p.png'`,
    );
    expect(() => shellSafePath(`/tmp/${ESC}[201~\r/p.png`)).toThrow();
  });
});

describe("pasteImageFile", () => {
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 255]);
  const b64 = Buffer.from(png).toString("base64");

  it("saves the unchanged bytes with the pasted type's extension and types the new path", async () => {
    const host = fakeHost((cmd) => (cmd === "save_temp_image" ? "/cache/plvr-9.jpg" : null));
    const s = sink();
    await pasteImageFile(new Blob([png], { type: "image/jpeg" }), s, (e) => `failed ${e}`);
    expect(host.callsOf("save_temp_image")).toEqual([{ data: b64, extension: "jpg" }]);
    expect(s.written).toEqual([`${ESC}[200~/cache/plvr-9.jpg${ESC}[201~`]);
    expect(s.errors).toEqual([]);
  });

  it("reports a failed save and types nothing; an empty image does nothing", async () => {
    const host = fakeHost(() => {
      throw "disk full";
    });
    const s = sink();
    await pasteImageFile(
      new Blob([png], { type: "image/png" }),
      s,
      (e) => `Image save failed: ${e}`,
    );
    expect(s.errors).toEqual(["Image save failed: disk full"]);
    await pasteImageFile(new Blob([], { type: "image/png" }), s, (e) => e);
    expect(host.calls).toHaveLength(1);
    expect(s.written).toEqual([]);
  });
});

describe("file drop", () => {
  it("pastes the saved copies of the images only, in drop order", async () => {
    let n = 0;
    const host = fakeHost((cmd, args) => {
      if (cmd === "read_file_base64") return `B64:${args.path}`;
      if (cmd === "save_temp_image") return `/cache/plvr-${++n}.${args.extension}`;
      return null;
    });
    const s = sink();
    await handleDroppedPaths(["/d/doc.pdf", "/d/a.PNG", "/d/photo.Jpeg"], s);
    expect(host.callsOf("read_file_base64")).toEqual([
      { path: "/d/a.PNG" },
      { path: "/d/photo.Jpeg" },
    ]);
    expect(host.callsOf("save_temp_image").map((a) => a.extension)).toEqual(["png", "jpeg"]);
    expect(s.written).toEqual([
      `${ESC}[200~/cache/plvr-1.png${ESC}[201~`,
      `${ESC}[200~/cache/plvr-2.jpeg${ESC}[201~`,
    ]);
  });

  it("does nothing for non-images and pastes nothing when one file fails", async () => {
    const host = fakeHost((cmd, args) => {
      if (cmd === "read_file_base64" && args.path === "/d/b.gif") throw "No such file";
      return cmd === "save_temp_image" ? "/cache/x.png" : "AAAA";
    });
    const s = sink();
    await handleDroppedPaths(["/d/notes.txt", "/d/x.pdf"], s);
    expect(host.calls).toEqual([]);
    await handleDroppedPaths(["/d/a.png", "/d/b.gif"], s);
    expect(s.written).toEqual([]);
    expect(s.errors).toEqual(["Drop failed: No such file"]);
  });

  it("keeps the page from taking files and hears only drops until removed", async () => {
    const host = fakeHost();
    const drops: string[][] = [];
    const remove = installFileDrop((paths) => drops.push(paths));
    await Promise.resolve();
    const ev = new Event("dragover", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    host.emit(DRAG_DROP_EVENT, { type: "enter", paths: ["/a.png"], position: { x: 0, y: 0 } });
    host.emit(DRAG_DROP_EVENT, { type: "drop", paths: ["/a.png"], position: { x: 0, y: 0 } });
    expect(drops).toEqual([["/a.png"]]);
    remove();
    expect(host.listenerCount(DRAG_DROP_EVENT)).toBe(0);
    const later = new Event("drop", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
  });

  it("ends a subscription that arrives after removal; logs one that fails", async () => {
    const host = fakeHost();
    const remove = installFileDrop(() => {});
    remove();
    await Promise.resolve();
    await Promise.resolve();
    expect(host.listenerCount(DRAG_DROP_EVENT)).toBe(0);

    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const deaf = fakeHost();
    deaf.listen = () => Promise.reject("no events");
    const remove2 = installFileDrop(() => {});
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith("Failed to register drag-drop listener:", "no events"),
    );
    remove2();
  });
});
