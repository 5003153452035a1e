import { createRoot } from "react-dom/client";
import { App } from "./app";
import { WITHOUT_HOOKS_KEY } from "./app/AppRoot";
import { getBackend } from "./backend";
import { relayForwards, startForwardGate, startHookEventListener } from "./hooks";
import { sshPool } from "./remote";
import { readItem, webStorage } from "./store";
import "./index.css";

// Before the root mounts: events notify from the start, also while the window is hidden.
startHookEventListener();
// Every server the pool connects gets the relay's forward, while the user
// has a hook token and has not gone on without hooks.
startForwardGate(getBackend(), () => readItem(webStorage(), WITHOUT_HOOKS_KEY) === "1");
relayForwards.follow(sshPool);

createRoot(document.getElementById("root")!).render(<App />);
