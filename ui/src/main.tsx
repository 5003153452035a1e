import { createRoot } from "react-dom/client";
import { App } from "./app";
import { relayForwards, startHookEventListener } from "./hooks";
import { sshPool } from "./remote";
import "./index.css";

// Before the root mounts: events notify from the start, also while the window is hidden.
startHookEventListener();
// Every server the pool connects gets the relay's forward.
relayForwards.follow(sshPool);

createRoot(document.getElementById("root")!).render(<App />);
