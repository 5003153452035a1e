import { createRoot } from "react-dom/client";
import { App } from "./app";
import { startHookEventListener } from "./hooks";
import "./index.css";

// Before the root mounts: events notify from the start, also while the window is hidden.
startHookEventListener();

createRoot(document.getElementById("root")!).render(<App />);
