// Writes of the saved server list from the settings screens. Each write reads
// the stored array itself and changes only the entry it means, so stored
// fields the interface does not know, and entries it cannot show, survive.
import {
  deleteSecret,
  forgetServerCredentials,
  keyAccount,
  passphraseAccount,
  passwordAccount,
  saveSecret,
} from "../remote";
import { jsonStore, SERVERS_ENTRY, type JsonStore } from "../store";
import type { AuthType } from "../remote";

type Raw = Record<string, unknown>;

let queue: Promise<unknown> = Promise.resolve();

/**
 * Runs read-modify-write steps of the list one after another: two quick clicks
 * must not both start from the same stored list and lose one change.
 */
function serial<T>(task: () => Promise<T>): Promise<T> {
  const run = queue.then(task);
  queue = run.catch(() => undefined);
  return run;
}

async function readRaw(store: JsonStore): Promise<unknown[]> {
  const value = await store.get(SERVERS_ENTRY);
  return Array.isArray(value) ? [...value] : [];
}

const hasId = (item: unknown, id: string): item is Raw =>
  typeof item === "object" && item !== null && (item as Raw).id === id;

/** Flips a server's auto-connect; an absent value counts as on. */
export function toggleAutoConnect(id: string, store: JsonStore = jsonStore): Promise<void> {
  return serial(async () => {
    const list = await readRaw(store);
    const next = list.map((item) =>
      hasId(item, id) ? { ...item, autoConnect: item.autoConnect === false } : item,
    );
    await store.set(SERVERS_ENTRY, next);
  });
}

/**
 * Removes a server, then its keychain entries. A failed write of the list
 * rejects before any secret is touched.
 */
export function deleteServer(id: string, store: JsonStore = jsonStore): Promise<void> {
  return serial(async () => {
    const list = await readRaw(store);
    await store.set(
      SERVERS_ENTRY,
      list.filter((item) => !hasId(item, id)),
    );
  }).then(async () => {
    await deleteSecret(passwordAccount(id));
    await deleteSecret(keyAccount(id));
    await deleteSecret(passphraseAccount(id));
  });
}

/**
 * The port as a user types it: optional sign and decimal digits after leading
 * blanks, the rest ignored; 22 when that gives no number or 0.
 */
export function parsePort(text: string): number {
  const port = parseInt(text, 10);
  return Number.isNaN(port) || port === 0 ? 22 : port;
}

// A name's labels, with the root's dot allowed at the end ("example.com.").
const HOST_NAME = /^[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_])?\.?$/;
const ZONE = /^[A-Za-z0-9_.-]+$/;
// eslint-disable-next-line no-control-regex
const BLANK_OR_CONTROL = /[\s\x00-\x1f\x7f]/;

/** An IPv6 address, with an optional zone ("fe80::1%eth0"); the URL parser judges the address. */
function isIpv6(text: string): boolean {
  const [address, zone, ...rest] = text.split("%");
  if (rest.length > 0 || !address.includes(":")) return false;
  if (zone !== undefined && !ZONE.test(zone)) return false;
  try {
    return new URL(`http://[${address}]/`).hostname.startsWith("[");
  } catch {
    return false;
  }
}

/**
 * The host as connecting takes it: an IPv6 address written in brackets, as in
 * an address with a port ("[::1]"), goes without them, since the resolver
 * takes the bare address only.
 */
export function connectHost(host: string): string {
  const trimmed = host.trim();
  return trimmed.startsWith("[") && trimmed.endsWith("]") ? trimmed.slice(1, -1) : trimmed;
}

function validHost(host: string): boolean {
  const bare = connectHost(host);
  if (bare !== host.trim()) return isIpv6(bare);
  return HOST_NAME.test(bare) || isIpv6(bare);
}

/**
 * Why the host, port or user name cannot be connected to, or null. A host
 * with a space or a port past 65535 was saved before and then failed at every
 * connection without saying why.
 */
export function invalidServerField(fields: {
  host: string;
  port: string;
  username: string;
}): "serverEdit_invalidHost" | "serverEdit_invalidPort" | "serverEdit_invalidUsername" | null {
  if (!validHost(fields.host)) return "serverEdit_invalidHost";
  const port = fields.port.trim();
  if (port !== "" && (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535)) {
    return "serverEdit_invalidPort";
  }
  const user = fields.username.trim();
  if (BLANK_OR_CONTROL.test(user) || user.startsWith("-")) return "serverEdit_invalidUsername";
  return null;
}

export interface ServerFields {
  name: string;
  host: string;
  port: string;
  username: string;
  authType: AuthType;
}

/** An update of a server that is no longer in the stored list (deleted meanwhile). */
export class ServerGoneError extends Error {
  constructor(id: string) {
    super(`no stored server ${id}`);
    this.name = "ServerGoneError";
  }
}

/**
 * Puts the form's fields into the stored entry with this id, or appends a new
 * one. With `existing`, the entry must still be there (an edit): a vanished
 * one rejects with ServerGoneError and nothing is written.
 */
export function writeServer(
  id: string,
  fields: ServerFields,
  store: JsonStore = jsonStore,
  existing = false,
): Promise<void> {
  return serial(async () => {
    const list = await readRaw(store);
    const index = list.findIndex((item) => hasId(item, id));
    if (existing && index < 0) throw new ServerGoneError(id);
    const now = Date.now();
    const base: Raw = index >= 0 ? (list[index] as Raw) : { id, autoConnect: true, createdAt: now };
    const record = {
      ...base,
      id,
      name: fields.name.trim(),
      host: connectHost(fields.host),
      username: fields.username.trim(),
      port: parsePort(fields.port),
      authType: fields.authType,
    };
    if (index >= 0) list[index] = record;
    else list.push(record);
    await store.set(SERVERS_ENTRY, list);
  });
}

/** A secret the keychain did not take; `cause` is the host's own text. */
export class KeychainSaveError extends Error {
  readonly cause: string;
  constructor(cause: unknown) {
    const text = cause instanceof Error ? cause.message : String(cause);
    super(text);
    this.name = "KeychainSaveError";
    this.cause = text;
  }
}

async function keep(account: string, value: string): Promise<void> {
  try {
    await saveSecret(account, value);
  } catch (err) {
    throw new KeychainSaveError(err);
  }
}

export interface SecretFields {
  authType: AuthType;
  password: string;
  keyText: string;
  passphrase: string;
}

/**
 * Brings the keychain in line with the chosen kind: empty fields keep what is
 * stored, secrets of the kinds not chosen go. Stops at the first failed save,
 * with a KeychainSaveError.
 */
export async function writeSecrets(id: string, s: SecretFields, editing: boolean): Promise<void> {
  // What the page cached for the server (an old password, a typed one) goes.
  forgetServerCredentials(id);
  if (s.authType === "password" && s.password !== "") {
    await keep(passwordAccount(id), s.password);
  }
  if (s.authType === "privateKey") {
    if (s.keyText !== "") await keep(keyAccount(id), s.keyText);
    // An empty passphrase goes with a new key only: a stored key keeps its
    // passphrase when the server is merely edited, or it could not be used.
    if (s.passphrase !== "") await keep(passphraseAccount(id), s.passphrase);
    else if (editing && s.keyText !== "") await deleteSecret(passphraseAccount(id));
  }
  if (s.authType !== "password") await deleteSecret(passwordAccount(id));
  if (s.authType !== "privateKey") {
    await deleteSecret(keyAccount(id));
    await deleteSecret(passphraseAccount(id));
  }
}

/**
 * Saves the form: the secrets first, then the list. A change of the list
 * starts the automatic connection, which must find the new secrets. An edit
 * of a server deleted meanwhile rejects with ServerGoneError before anything
 * is written.
 */
export async function saveServer(
  id: string,
  fields: ServerFields,
  secrets: SecretFields,
  editing: boolean,
  store: JsonStore = jsonStore,
): Promise<void> {
  if (editing && !(await readRaw(store)).some((item) => hasId(item, id))) {
    throw new ServerGoneError(id);
  }
  await writeSecrets(id, secrets, editing);
  await writeServer(id, fields, store, editing);
}
