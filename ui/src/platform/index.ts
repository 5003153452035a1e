// The one module through which the interface talks to the native host: the
// core (invoke, listen) and the host operations built on it.
export * from "./core";
export * from "./host";
