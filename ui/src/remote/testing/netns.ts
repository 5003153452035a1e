// A network namespace of the test's own, joined to this one by a veth pair:
// the namespace has its own loopback, and from inside it only the pair's
// address on this side is reachable. A server started inside it (an sshd)
// therefore cannot reach anything on this machine's loopback by itself.
// Needs root and `ip`; removed by `remove` or at the latest when the test
// process exits.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";

export const IP_BINARY = "/usr/sbin/ip";

export function netnsAvailable(): boolean {
  return existsSync(IP_BINARY) && typeof process.getuid === "function" && process.getuid() === 0;
}

export interface Netns {
  name: string;
  /** This side's address of the pair (reachable from inside). */
  hostAddress: string;
  /** The namespace's address of the pair (where its servers listen). */
  nsAddress: string;
  /** Runs a program inside the namespace; returns its standard output. */
  exec(args: string[], options?: { timeoutMs?: number }): string;
  remove(): void;
}

const ip = (...args: string[]) => execFileSync(IP_BINARY, args, { stdio: "pipe" });

export function createNetns(): Netns {
  const tag = `${process.pid % 10000}${Math.floor(Math.random() * 1296).toString(36)}`;
  const name = `plvr-${tag}`;
  // Interface names stay within the kernel's 15 characters.
  const outside = `pv${tag}h`;
  const inside = `pv${tag}n`;
  const a = 200 + Math.floor(Math.random() * 50);
  const b = Math.floor(Math.random() * 256);
  const c = Math.floor(Math.random() * 64) * 4;
  const hostAddress = `10.${a}.${b}.${c + 1}`;
  const nsAddress = `10.${a}.${b}.${c + 2}`;
  let removed = false;
  const remove = () => {
    if (removed) return;
    removed = true;
    process.removeListener("exit", remove);
    try {
      ip("netns", "del", name); // takes the pair with it
    } catch {
      // already gone
    }
    try {
      ip("link", "del", outside);
    } catch {
      // gone with the namespace
    }
  };
  process.once("exit", remove);
  try {
    ip("netns", "add", name);
    ip("link", "add", outside, "type", "veth", "peer", "name", inside);
    ip("link", "set", inside, "netns", name);
    ip("addr", "add", `${hostAddress}/30`, "dev", outside);
    ip("link", "set", outside, "up");
    ip("-n", name, "addr", "add", `${nsAddress}/30`, "dev", inside);
    ip("-n", name, "link", "set", inside, "up");
    ip("-n", name, "link", "set", "lo", "up");
  } catch (e) {
    remove();
    throw e;
  }
  return {
    name,
    hostAddress,
    nsAddress,
    exec(args, options = {}) {
      return execFileSync(IP_BINARY, ["netns", "exec", name, ...args], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "pipe"],
        timeout: options.timeoutMs ?? 10_000,
      });
    },
    remove,
  };
}
