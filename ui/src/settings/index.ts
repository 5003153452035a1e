// The settings screens shown inside the workspace.
export { SettingsLayout } from "./SettingsLayout";
export { ServerList } from "./ServerList";
export { ServerForm } from "./ServerForm";
export { ImageSettings } from "./ImageSettings";
export { LanguageSettings } from "./LanguageSettings";
export { FontSettings } from "./FontSettings";
export { Toggle } from "./Toggle";
