// A bridge inside a private session bus with a gnome-keyring of its own
// (tests/keychain/run_with_keyring.sh), for tests against the real keychain.
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import {
  bridgeAvailable,
  bridgeBinary,
  startBridgePlatform,
  type BridgePlatform,
} from "./bridgePlatform";

const runner = resolve(import.meta.dirname, "../../../../tests/keychain/run_with_keyring.sh");
const tools = ["/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/gdbus"];

export const keyringBridgeAvailable = () =>
  bridgeAvailable() && existsSync(runner) && tools.every((tool) => existsSync(tool));

/**
 * Starts the bridge with `env` inside its own bus and keyring and waits until
 * the keychain answers. Closing it also removes its wrapper.
 */
export async function startKeyringBridge(
  env: Record<string, string | undefined> = {},
): Promise<BridgePlatform> {
  const dir = mkdtempSync(join(tmpdir(), "plvr-keyring-bridge-"));
  const wrapper = join(dir, "bridge-with-keyring");
  writeFileSync(
    wrapper,
    `#!/bin/sh\nexec ${JSON.stringify(runner)} ${JSON.stringify(bridgeBinary())}\n`,
  );
  chmodSync(wrapper, 0o755);
  const bridge = startBridgePlatform(env, wrapper);
  const close = bridge.close.bind(bridge);
  const keyring: BridgePlatform = Object.assign(bridge, {
    async close() {
      await close();
      rmSync(dir, { recursive: true, force: true });
    },
  });
  // The keyring comes up inside the wrapper: wait until it answers.
  const deadline = Date.now() + 15_000;
  const answers = () =>
    keyring.invoke("keychain_get", { key: "probe" }).then(
      () => true,
      () => false,
    );
  while (!(await answers())) {
    if (Date.now() > deadline) {
      await keyring.close();
      throw new Error("the keychain did not answer");
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return keyring;
}
