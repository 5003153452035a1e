// Whether this machine can run the real components a suite starts, said in
// one place. A suite that cannot run skips with a line saying what is
// missing, never in silence; under CI=true the skip fails the run
// (skipReporter.ts).
import { existsSync } from "node:fs";
import { haveRelay, relayBinary } from "../backend/testing/relay";
import { bridgeAvailable, bridgeBinary } from "../platform/testing/bridgePlatform";
import { keyringBridgeAvailable } from "../platform/testing/keyringBridge";
import { netnsAvailable } from "../remote/testing/netns";
import { sshdAvailable } from "../remote/testing/sshd";

const components = {
  bridge: { here: bridgeAvailable, needs: () => `plovrin-bridge at ${bridgeBinary()}` },
  sshd: { here: sshdAvailable, needs: () => "/usr/sbin/sshd, ssh-keygen and root" },
  keyring: {
    here: keyringBridgeAvailable,
    needs: () => "dbus-run-session, gnome-keyring-daemon and gdbus",
  },
  netns: { here: netnsAvailable, needs: () => "ip and root" },
  relay: { here: () => haveRelay, needs: () => `the relay at ${relayBinary}` },
};

/** A component by name, or a program by its absolute path. */
export type Need = keyof typeof components | `/${string}`;

/**
 * Whether every one of `needs` is here; when not, warns `[suite] skipped:
 * needs …` with the missing ones (build the native half for the binaries).
 */
export function canRunHere(suite: string, ...needs: Need[]): boolean {
  const missing = needs.flatMap((need) => {
    if (need.startsWith("/")) return existsSync(need) ? [] : [need];
    const component = components[need as keyof typeof components];
    return component.here() ? [] : [component.needs()];
  });
  if (missing.length > 0) console.warn(`[${suite}] skipped: needs ${missing.join(", ")}`);
  return missing.length === 0;
}
