import { afterEach, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform, type Platform } from "./index";
import { popupMenu } from "./host";

function fakeHost(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const calls: [string, Record<string, unknown>][] = [];
  const fake: Platform = {
    isDesktop: true,
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      try {
        return Promise.resolve(answer(cmd, args) as T);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen: async () => () => {},
  };
  setPlatform(fake);
  return calls;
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
      ["plugin:menu|new", { items }],
      ["plugin:menu|popup", { rid: 7 }],
      ["plugin:resources|close", { rid: 7 }],
    ]);
  });

  it("frees the menu also when it could not be shown", async () => {
    const calls = fakeHost((cmd) => {
      if (cmd === "plugin:menu|new") return { rid: 3 };
      if (cmd === "plugin:menu|popup") throw "the menu could not be shown";
      return null;
    });
    await expect(popupMenu(items)).rejects.toBe("the menu could not be shown");
    expect(calls.at(-1)).toEqual(["plugin:resources|close", { rid: 3 }]);
  });
});
