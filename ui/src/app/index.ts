export { App } from "./App";
export { AppRoot } from "./AppRoot";
export { AppRoutes } from "./routes";
