import { useEffect, useId, useRef, useState } from "react";
import { useT, type StringKey } from "../i18n";
import { openDialog, readTextFile } from "../platform";
import { getSecret, keyAccount, normalizeAuthType, type AuthType } from "../remote";
import { loadServers } from "../store";
import { FormField, inputClass } from "./FormField";
import { Icon } from "./Icon";
import { invalidServerField, KeychainSaveError, saveServer, ServerGoneError } from "./servers";

const AUTH_CHOICES: [AuthType, StringKey][] = [
  ["password", "serverEdit_savePassword"],
  ["passwordPrompt", "serverEdit_askEachTime"],
  ["privateKey", "serverEdit_privateKeyOpt"],
];

const KEY_FILTERS = [{ name: "Private key", extensions: ["pem", "key", "rsa", "ed25519", "*"] }];

const KEY_PLACEHOLDER = "-----BEGIN OPENSSH PRIVATE KEY-----\n…\n-----END OPENSSH PRIVATE KEY-----";

const messageOf = (err: unknown) => (err instanceof Error && err.message ? err.message : null);

export function ServerForm({
  serverId,
  onClose,
}: {
  serverId: string | null;
  onClose: () => void;
}) {
  const { t } = useT();
  const editing = serverId !== null;
  const [name, setName] = useState("");
  const [host, setHost] = useState("");
  const [port, setPort] = useState("22");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [keyText, setKeyText] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [authType, setAuthType] = useState<AuthType>("password");
  // The kind the server was stored with: switching kinds needs the new secret.
  const [storedKind, setStoredKind] = useState<AuthType | null>(null);
  const [keyStored, setKeyStored] = useState(false);
  const [saving, setSaving] = useState(false);
  // An edited server's stored values arrive before anything can be typed, so
  // they never overwrite what the user entered.
  const [loading, setLoading] = useState(editing);
  const [error, setError] = useState("");
  // A new server keeps the id of its first attempt, so retrying after a failed
  // keychain write updates that record instead of adding a second one.
  const newId = useRef<string | null>(null);
  const keyLabelId = useId();

  useEffect(() => {
    if (serverId === null) return;
    let live = true;
    void (async () => {
      const stored = (await loadServers()).find((s) => s.id === serverId);
      if (!live) return;
      setLoading(false);
      if (!stored) {
        setError(t("serverEdit_serverGone"));
        return;
      }
      const kind = normalizeAuthType(stored.authType);
      setName(stored.name);
      setHost(stored.host);
      setPort(String(stored.port ?? 22));
      setUsername(stored.username);
      setAuthType(kind);
      setStoredKind(kind);
      const key = await getSecret(keyAccount(serverId)).catch(() => null);
      if (live) setKeyStored(!!key);
    })();
    return () => {
      live = false;
    };
    // t is left out: a language switch must not load the record again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [serverId]);

  const pickKeyFile = async () => {
    try {
      const path = await openDialog({ multiple: false, filters: KEY_FILTERS });
      if (typeof path !== "string") return;
      setKeyText(await readTextFile(path));
    } catch (err) {
      setError(t("serverEdit_failedReadKey", { err: messageOf(err) ?? String(err) }));
    }
  };

  const missingSecret = (): StringKey | null => {
    if (authType === "password" && password === "") {
      if (!editing || storedKind !== "password") return "serverEdit_passwordRequired";
    }
    if (authType === "privateKey" && keyText === "") {
      if (!editing || (storedKind !== "privateKey" && !keyStored)) return "serverEdit_keyRequired";
    }
    return null;
  };

  const save = async () => {
    setError("");
    if (!name.trim() || !host.trim() || !username.trim()) {
      setError(t("serverEdit_required"));
      return;
    }
    const invalid = invalidServerField({ host, port, username });
    if (invalid) {
      setError(t(invalid));
      return;
    }
    const missing = missingSecret();
    if (missing) {
      setError(t(missing));
      return;
    }
    setSaving(true);
    try {
      const id = serverId ?? (newId.current ??= `server-${Date.now()}`);
      const secrets = { authType, password, keyText, passphrase };
      await saveServer(id, { name, host, port, username, authType }, secrets, editing);
      onClose();
    } catch (err) {
      if (err instanceof ServerGoneError) setError(t("serverEdit_serverGone"));
      // Said with what to do: a desktop without a keyring cannot keep it.
      else if (err instanceof KeychainSaveError)
        setError(t("serverEdit_keychainFailed", { err: err.cause }));
      else setError(messageOf(err) ?? t("serverEdit_saveFailed"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <fieldset disabled={loading} aria-busy={loading} className="flex min-w-0 flex-col gap-5">
      <header className="flex items-center justify-between">
        <h1 className="text-lg font-semibold text-gray-100">
          {t(editing ? "serverEdit_title_edit" : "serverEdit_title_add")}
        </h1>
        <button
          type="button"
          onClick={onClose}
          className="text-sm text-gray-400 hover:text-gray-100"
        >
          {t("common_cancel")}
        </button>
      </header>

      <FormField
        label={t("serverEdit_name")}
        value={name}
        onChange={setName}
        placeholder="My Server"
      />
      <FormField
        label={t("serverEdit_host")}
        value={host}
        onChange={setHost}
        placeholder="example.com"
      />
      <FormField
        label={t("serverEdit_port")}
        type="number"
        value={port}
        onChange={setPort}
        placeholder="22"
      />
      <FormField
        label={t("serverEdit_username")}
        value={username}
        onChange={setUsername}
        placeholder="root"
      />

      <div className="flex flex-col gap-2">
        <span className="text-xs text-gray-400">{t("serverEdit_authentication")}</span>
        <div className="flex gap-2">
          {AUTH_CHOICES.map(([kind, label]) => (
            <button
              key={kind}
              type="button"
              aria-pressed={authType === kind}
              onClick={() => setAuthType(kind)}
              className={`flex-1 rounded-md border px-3 py-1.5 text-sm ${
                authType === kind
                  ? "border-[#3b82f6] bg-[#3b82f6]/15 text-white"
                  : "border-[#2a2a30] text-gray-400 hover:text-gray-200"
              }`}
            >
              {t(label)}
            </button>
          ))}
        </div>
      </div>

      {authType === "password" && (
        <FormField
          label={t("serverEdit_password")}
          type="password"
          value={password}
          onChange={setPassword}
          placeholder={editing ? t("serverEdit_unchanged") : "password"}
        />
      )}

      {authType === "privateKey" && (
        <div className="flex flex-col gap-3">
          <div className="flex items-center justify-between">
            <label htmlFor={keyLabelId} className="text-xs text-gray-400">
              {t("serverEdit_privateKeyOpt")}
              {editing && keyStored && keyText === "" && (
                <span className="ml-2 text-green-500">{t("serverEdit_keySaved")}</span>
              )}
            </label>
            <button
              type="button"
              onClick={() => void pickKeyFile()}
              className="text-xs text-[#3b82f6] hover:text-[#60a5fa]"
            >
              {t("serverEdit_pickFile")}
            </button>
          </div>
          <textarea
            id={keyLabelId}
            rows={6}
            value={keyText}
            onChange={(e) => setKeyText(e.target.value)}
            placeholder={KEY_PLACEHOLDER}
            autoCapitalize="off"
            autoCorrect="off"
            autoComplete="off"
            spellCheck={false}
            className={`${inputClass} resize-y font-mono text-xs`}
          />
          <FormField
            label={t("serverEdit_passphrase")}
            type="password"
            value={passphrase}
            onChange={setPassphrase}
            placeholder={t("serverEdit_passphraseNone")}
          />
        </div>
      )}

      {error && (
        <p role="alert" className="text-sm text-red-400">
          {error}
        </p>
      )}

      <button
        type="button"
        disabled={saving}
        onClick={() => void save()}
        className="w-full rounded-md bg-[#3b82f6] py-2 text-sm font-medium text-white hover:bg-[#2563eb] disabled:opacity-60"
      >
        {t(saving ? "serverEdit_saving" : editing ? "serverEdit_update" : "serverEdit_addBtn")}
      </button>

      <footer className="flex items-start gap-2 border-t border-[#2a2a30] pt-4">
        <Icon name="lock" size={14} color="#55555e" />
        <div className="text-xs text-gray-500">
          <div className="font-medium text-gray-400">{t("serverEdit_securityHeader")}</div>
          <div>{t("serverEdit_securityNote")}</div>
        </div>
      </footer>
    </fieldset>
  );
}
