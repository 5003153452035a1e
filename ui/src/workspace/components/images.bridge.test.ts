// @vitest-environment jsdom
// Paste and drop through the real native half: the saved file holds the bytes.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { startBridgePlatform, type BridgePlatform } from "../../platform/testing/bridgePlatform";
import { handleDroppedPaths, pasteImageFile } from "./images";
import { canRunHere } from "../../testing/available";

const unpaste = (text: string) => {
  const [start, end] = ["\x1b[200~", "\x1b[201~"];
  if (!text.startsWith(start) || !text.endsWith(end)) throw new Error("not a bracketed paste");
  return text.slice(start.length, -end.length);
};

const canRun = canRunHere("image bridge tests", "bridge");

describe.skipIf(!canRun)("images over the real bridge", () => {
  let bridge: BridgePlatform;
  let dir: string;
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "plvr-img-"));
    bridge = startBridgePlatform({ XDG_CACHE_HOME: join(dir, "cache") });
    setPlatform(bridge);
  });
  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 7919) % 256);

  it("a pasted image becomes a new file with the same bytes, its path typed", async () => {
    const written: string[] = [];
    const errors: string[] = [];
    await pasteImageFile(
      new Blob([bytes], { type: "image/jpeg" }),
      { writeToActiveSession: (t) => written.push(t), setError: (t) => errors.push(t) },
      (e) => e,
    );
    expect(errors).toEqual([]);
    const path = unpaste(written[0]);
    expect(dirname(path)).toBe(join(dir, "cache"));
    expect(basename(path)).toMatch(/^plvr-\d+\.jpg$/);
    expect(new Uint8Array(readFileSync(path))).toEqual(bytes);
  });

  it("a dropped image is copied unchanged; a missing one fails the whole drop", async () => {
    const src = join(dir, "photo.Jpeg");
    writeFileSync(src, bytes);
    bridge.drop(src);
    const written: string[] = [];
    const errors: string[] = [];
    const sink = {
      writeToActiveSession: (t: string) => written.push(t),
      setError: (t: string) => errors.push(t),
    };
    await handleDroppedPaths([join(dir, "notes.pdf"), src], sink);
    expect(written).toHaveLength(1);
    const copy = unpaste(written[0]);
    expect(copy).not.toBe(src);
    expect(copy.endsWith(".jpeg")).toBe(true);
    expect(new Uint8Array(readFileSync(copy))).toEqual(bytes);

    await handleDroppedPaths([src, join(dir, "gone.png")], sink);
    expect(written).toHaveLength(1);
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatch(/^Drop failed: /);
  });
});
