import { describe, expect, it } from "vitest";
import { createBackend } from "./select";

describe("createBackend", () => {
  it.each([
    [{ kind: "relay", relayUrl: "http://127.0.0.1:8787" }, "relay", true],
    [{ kind: "relay", relayUrl: "" }, "none", false],
    [{ kind: "relay" }, "none", false],
    [{ kind: "firebase", backendConfig: { apiKey: "k", projectId: "p" } }, "firebase", true],
    [{ kind: "firebase", backendConfig: {} }, "none", false],
    [{ kind: "none", relayUrl: "http://127.0.0.1:8787" }, "none", false],
    [{}, "none", false],
  ] as const)("%o gives %s", (settings, kind, configured) => {
    const backend = createBackend(settings);
    expect(backend.kind).toBe(kind);
    expect(backend.configured).toBe(configured);
  });
});
