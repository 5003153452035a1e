import { afterEach, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "./index";
import { fakePlatform } from "./testing/fakePlatform";
import { popupMenu } from "./host";

function fakeHost(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const fake = fakePlatform({ otherwise: answer });
  setPlatform(fake);
  return fake.calls;
}

afterEach(() => setPlatform(nativePlatform));

describe("popupMenu", () => {
  const items = [{ id: "rename", text: "Rename…" }, { separator: true as const }];

  it("describes the menu, pops it up and frees it", async () => {
    const calls = fakeHost((cmd) =>
      cmd === "plugin:menu|new" ? { rid: 7 } : cmd === "plugin:menu|popup" ? "rename" : null,
    );
    await expect(popupMenu(items)).resolves.toBe("rename");
    expect(calls).toEqual([
      { cmd: "plugin:menu|new", args: { items } },
      { cmd: "plugin:menu|popup", args: { rid: 7 } },
      { cmd: "plugin:resources|close", args: { rid: 7 } },
    ]);
  });

  it("frees the menu also when it could not be shown", async () => {
    const calls = fakeHost((cmd) => {
      if (cmd === "plugin:menu|new") return { rid: 3 };
      if (cmd === "plugin:menu|popup") throw "the menu could not be shown";
      return null;
    });
    await expect(popupMenu(items)).rejects.toBe("the menu could not be shown");
    expect(calls.at(-1)).toEqual({ cmd: "plugin:resources|close", args: { rid: 3 } });
  });
});
