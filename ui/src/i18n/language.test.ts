import { describe, expect, it } from "vitest";
import { fillPlaceholders, platformLanguage, resolveLanguage, translate } from "./language";
import { en, ja } from "./strings";

describe("string table", () => {
  it("has the same 148 keys in the same order in both languages", () => {
    expect(Object.keys(ja)).toHaveLength(148);
    expect(Object.keys(en)).toEqual(Object.keys(ja));
    for (const [key, text] of Object.entries({ ...ja, ...en })) {
      expect(text, key).not.toBe("");
    }
  });

  it("uses the same placeholders in both languages", () => {
    const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(ja) as (keyof typeof ja)[]) {
      expect(names(en[key]), key).toEqual(names(ja[key]));
    }
  });
});

describe("language resolution", () => {
  it.each([
    ["ja-JP", "ja"],
    ["JA", "ja"],
    ["en-GB", "en"],
    ["en-US", "en"],
    ["de", "en"],
    ["fr", "en"],
    ["zh-Hans", "en"],
    [null, "en"],
    [undefined, "en"],
  ])("platform tag %s gives %s", (tag, lang) => {
    expect(platformLanguage(tag)).toBe(lang);
    expect(resolveLanguage("system", tag)).toBe(lang);
  });

  it("keeps an explicit preference and reads any other value as system", () => {
    expect(resolveLanguage("ja", "en-US")).toBe("ja");
    expect(resolveLanguage("en", "ja-JP")).toBe("en");
    expect(resolveLanguage("klingon", "ja-JP")).toBe("ja");
  });
});

describe("lookup and placeholders", () => {
  it("fills the delete question in both languages", () => {
    expect(translate("ja", "servers_deleteConfirm", { name: "prod" })).toBe(
      "prod を削除しますか？",
    );
    expect(translate("en", "servers_deleteConfirm", { name: "prod" })).toBe('Delete "prod"?');
  });

  it("leaves placeholders as they are without values", () => {
    expect(translate("ja", "home_imageSaveFailed")).toBe("画像保存失敗: {{err}}");
  });

  it("gives the key itself for a key in neither table", () => {
    expect(translate("en", "no_such_key")).toBe("no_such_key");
    expect(translate("ja", "toString")).toBe("toString");
  });

  it.each([
    [{ err: 0 }, "e: 0"],
    [{ err: null }, "e: "],
    [{}, "e: "],
    [{ err: "x", other: 1 }, "e: x"],
    [{ err: false }, "e: false"],
  ])("fills %o", (values, out) => {
    expect(fillPlaceholders("e: {{err}}", values)).toBe(out);
  });

  it("fills every occurrence and leaves malformed braces alone", () => {
    expect(fillPlaceholders("{{a}}-{{a}} {{b-c}} {a}", { a: 1 })).toBe("1-1 {{b-c}} {a}");
  });
});
