// The screens the routes show, under the names the routes use.

export {
  SettingsLayout,
  ServerList,
  ImageSettings,
  LanguageSettings,
  FontSettings,
} from "../settings";

export { Workspace } from "../workspace";

export { HookSettings } from "../hooks";
