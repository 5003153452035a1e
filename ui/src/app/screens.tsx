// The screens the routes show, under the names the routes use.

export {
  SettingsLayout,
  ServerList,
  ImageSettings,
  LanguageSettings,
  FontSettings,
} from "../settings";

export { Workspace } from "../workspace";

import { notifyHookUrl } from "../backend";
import { ForwardSection, HookSettings as HookTokens } from "../hooks";

/** The hooks screen, with whether each connected server reaches the relay. */
export const HookSettings = () => (
  <HookTokens servers={<ForwardSection notifyHookUrl={notifyHookUrl} />} />
);
