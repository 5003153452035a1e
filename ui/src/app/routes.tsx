import { Navigate, Route, Routes } from "react-router";
import {
  FontSettings,
  HookSettings,
  ImageSettings,
  LanguageSettings,
  ServerList,
  SettingsLayout,
  Workspace,
} from "./screens";

/**
 * The address table. Every redirect replaces the current history entry, so
 * going back never lands on an address that only redirects again.
 */
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Workspace />}>
        <Route path="settings" element={<SettingsLayout />}>
          <Route index element={<Navigate to="/settings/servers" replace />} />
          <Route path="servers" element={<ServerList />} />
          <Route path="image" element={<ImageSettings />} />
          <Route path="hooks" element={<HookSettings />} />
          <Route path="language" element={<LanguageSettings />} />
          <Route path="fonts" element={<FontSettings />} />
        </Route>
        <Route path="servers" element={<Navigate to="/settings/servers" replace />} />
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
