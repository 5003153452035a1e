import { describe, expect, it } from "vitest";
import { createFirebaseBackend } from "./firebase";

// Only what the SDK answers without the network: the signed-out state.
describe("Firebase backend offline", () => {
  it("loads the SDK, reports no user, and refuses calls that need one", async () => {
    const backend = createFirebaseBackend({
      config: { apiKey: "test-key", projectId: "plovrin-test", appId: "1:1:web:1" },
      region: "us-central1",
    });
    const user = await new Promise((resolve) => backend.onAuthStateChanged(resolve));
    expect(user).toBeNull();
    await expect(backend.getIdToken()).rejects.toMatchObject({ code: "unauthenticated" });
  });
});
