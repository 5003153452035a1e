import { useState } from "react";
import { useT, type StringKey } from "../i18n";
import { message } from "../platform";
import { normalizeAuthType, type AuthType } from "../remote";
import { useServers, type ServerRecord } from "../store";
import { Icon } from "./Icon";
import { ServerForm } from "./ServerForm";
import { deleteServer, toggleAutoConnect } from "./servers";
import { Toggle } from "./Toggle";

const AUTH_LABEL: Record<AuthType, StringKey> = {
  privateKey: "serverEdit_privateKeyOpt",
  passwordPrompt: "serverEdit_askEachTime",
  password: "serverEdit_password",
};

/** No form, a new server, or the id of the server being edited. */
type OpenForm = { kind: "none" } | { kind: "new" } | { kind: "edit"; id: string };

const logFailure = (what: string) => (err: unknown) =>
  console.warn(`[settings] ${what} failed:`, err instanceof Error ? err.message : String(err));

export function ServerList() {
  const { t } = useT();
  const { servers } = useServers();
  const [form, setForm] = useState<OpenForm>({ kind: "none" });

  if (form.kind !== "none") {
    return (
      <div data-testid="screen-servers" className="mx-auto max-w-xl p-8">
        <ServerForm
          serverId={form.kind === "edit" ? form.id : null}
          onClose={() => setForm({ kind: "none" })}
        />
      </div>
    );
  }

  const remove = async (server: ServerRecord) => {
    const answer = await message(t("servers_deleteConfirm", { name: server.name }), {
      kind: "warning",
      buttons: "OkCancel",
    }).catch(logFailure("delete confirmation"));
    if (answer !== "Ok") return;
    await deleteServer(server.id).catch(logFailure("server delete"));
  };

  return (
    <div data-testid="screen-servers" className="mx-auto max-w-xl p-8">
      <header className="mb-6 flex items-center justify-between">
        <h1 className="text-lg font-semibold text-gray-100">{t("servers_title")}</h1>
        <button
          type="button"
          onClick={() => setForm({ kind: "new" })}
          className="flex items-center gap-1 rounded-md bg-[#3b82f6] px-3 py-1.5 text-sm text-white hover:bg-[#2563eb]"
        >
          <Icon name="add" size={16} /> {t("servers_addServer")}
        </button>
      </header>
      {servers.length === 0 ? (
        <div className="rounded-lg border border-dashed border-[#2a2a30] p-8 text-center text-sm text-gray-500">
          {t("servers_noServers")}
        </div>
      ) : (
        <ul className="flex flex-col gap-3">
          {servers.map((server) => (
            <li
              key={server.id}
              data-testid={`server-${server.id}`}
              className="rounded-lg border border-[#2a2a30] bg-[#141417] p-4"
            >
              <div className="flex items-start justify-between gap-3">
                <div className="min-w-0">
                  <div className="truncate text-sm font-medium text-gray-100">{server.name}</div>
                  <div className="truncate font-mono text-xs text-gray-400">
                    {server.username}@{server.host}:{server.port}
                  </div>
                  <div className="mt-1 text-xs text-gray-500">
                    {t(AUTH_LABEL[normalizeAuthType(server.authType)])}
                  </div>
                </div>
                <div className="flex shrink-0 gap-3 text-xs">
                  <button
                    type="button"
                    onClick={() => setForm({ kind: "edit", id: server.id })}
                    className="text-gray-400 hover:text-gray-100"
                  >
                    {t("servers_editShort")}
                  </button>
                  <button
                    type="button"
                    onClick={() => void remove(server)}
                    className="text-red-400 hover:text-red-300"
                  >
                    {t("servers_deleteShort")}
                  </button>
                </div>
              </div>
              <div className="mt-3 flex items-center justify-between border-t border-[#2a2a30] pt-3">
                <span className="text-xs text-gray-400">{t("servers_autoConnect")}</span>
                <Toggle
                  checked={server.autoConnect !== false}
                  label={t("servers_autoConnect")}
                  onChange={() =>
                    void toggleAutoConnect(server.id).catch(logFailure("auto-connect write"))
                  }
                />
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
