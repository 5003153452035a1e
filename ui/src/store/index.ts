export {
  createJsonStore,
  jsonStore,
  STORE_PREFIX,
  type JsonStore,
  type Listener,
} from "./jsonStore";
export {
  loadServers,
  readServers,
  saveServers,
  SERVERS_ENTRY,
  useServers,
  type ServerRecord,
} from "./servers";
export {
  createPrefStorage,
  getPlain,
  PLAIN_KEYS,
  prefStorage,
  removePlain,
  setPlain,
  type PlainKey,
  type PrefStorage,
} from "./keys";
export {
  memoryStorage,
  onStorageUnavailable,
  readItem,
  webStorage,
  type KeyValueStorage,
} from "./storage";
