// Client settings compiled in from config/backend.json (see vite.config.ts).
declare const __PLOVRIN_BACKEND__: {
  kind: "relay" | "firebase" | "none";
  relayUrl?: string;
  backendConfig?: Record<string, string>;
  hookFunctionsRegion?: string;
  notifyHookUrl?: string;
  contactFormUrl?: string;
};
