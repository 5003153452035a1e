import { useEffect, useState } from "react";
import { jsonStore, type JsonStore } from "./jsonStore";

/** A saved server; secrets never live here (they are in the Keychain). */
export interface ServerRecord {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  authType: string;
  /** Absent counts as true. */
  autoConnect?: boolean;
  createdAt: number;
}

export const SERVERS_ENTRY = "servers";

const text = (value: unknown) => (typeof value === "string" ? value : "");
const finite = (value: unknown, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? value : fallback;

/**
 * The stored "servers" value as a list a screen can draw: anything that is not
 * an array reads as empty, and items without a string id are left out (they
 * could not be edited, connected or deleted by id).
 */
export function readServers(value: unknown): ServerRecord[] {
  if (!Array.isArray(value)) return [];
  const servers: ServerRecord[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const raw = item as Record<string, unknown>;
    if (typeof raw.id !== "string" || raw.id === "") continue;
    const record: ServerRecord = {
      ...(raw as object),
      id: raw.id,
      name: text(raw.name),
      host: text(raw.host),
      port: finite(raw.port, 22),
      username: text(raw.username),
      authType: typeof raw.authType === "string" ? raw.authType : "password",
      createdAt: finite(raw.createdAt, Number(raw.id.replace(/^server-/, "")) || 0),
    };
    if (typeof raw.autoConnect === "boolean") record.autoConnect = raw.autoConnect;
    else delete record.autoConnect;
    servers.push(record);
  }
  return servers;
}

/** Reads the saved server list once (for the server form). */
export async function loadServers(store: JsonStore = jsonStore): Promise<ServerRecord[]> {
  return readServers(await store.get(SERVERS_ENTRY));
}

export function saveServers(servers: ServerRecord[], store: JsonStore = jsonStore): Promise<void> {
  return store.set(SERVERS_ENTRY, servers);
}

/** The saved server list, kept current while the calling screen is shown. */
export function useServers(store: JsonStore = jsonStore): {
  servers: ServerRecord[];
  loading: boolean;
} {
  const [state, setState] = useState({ servers: [] as ServerRecord[], loading: true });
  useEffect(
    () =>
      store.subscribe(SERVERS_ENTRY, (value) =>
        setState({ servers: readServers(value), loading: false }),
      ),
    [store],
  );
  return state;
}
