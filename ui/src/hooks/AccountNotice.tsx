// What the user must know about the hook account: kept in a file for want of
// a keychain, not kept at all, or an earlier account lost (the tokens on the
// servers then post to a user nobody follows).

import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { getBackend, type AccountNotice, type Backend } from "../backend";
import { useT } from "../i18n";

const NONE: AccountNotice = { keptInFile: false, file: null, notKept: null, lost: false };

export function useAccountNotice(backend: Backend): AccountNotice {
  const [notice, setNotice] = useState<AccountNotice>(NONE);
  useEffect(() => backend.onAccountNotice?.(setNotice), [backend]);
  return notice;
}

/**
 * The workspace-wide banner for a lost account, or one that will be lost at
 * quit. It takes its own row under the screens (App lays it out), so the
 * terminal above it keeps every row in view, and it can be dismissed.
 */
export function HookAccountBanner({ backend = getBackend() }: { backend?: Backend }) {
  const notice = useAccountNotice(backend);
  const { t } = useT();
  const navigate = useNavigate();
  const [issuing, setIssuing] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  // The unkept account's reason the user dismissed; a new reason shows again.
  const [dismissedNotKept, setDismissedNotKept] = useState<string | null>(null);
  const showNotKept = notice.notKept !== null && notice.notKept !== dismissedNotKept;
  if (!notice.lost && !showNotKept) return null;

  const issue = () => {
    setIssuing(true);
    setFailed(null);
    backend
      .issueHookToken()
      .then(
        () => navigate("/settings/hooks"),
        (err: unknown) => setFailed(err instanceof Error ? err.message : String(err)),
      )
      .finally(() => setIssuing(false));
  };
  const button = "shrink-0 rounded px-2 py-0.5 disabled:opacity-40";

  return (
    <div
      role="alert"
      data-testid="hook-account-banner"
      className="flex shrink-0 items-center justify-center gap-3 bg-amber-900 px-4 py-2 text-xs text-amber-50"
    >
      {notice.lost ? (
        <>
          <span>
            {t("hookAccount_lost")}
            {failed && ` (${failed})`}
          </span>
          <button
            className={`${button} bg-amber-700 hover:bg-amber-600`}
            disabled={issuing}
            onClick={issue}
          >
            {t("hookAccount_issue")}
          </button>
          <button
            className={`${button} hover:bg-amber-800`}
            onClick={() => backend.dismissLostAccount?.()}
          >
            {t("hookAccount_dismiss")}
          </button>
        </>
      ) : (
        <>
          <span>{t("hookAccount_notKept", { reason: notice.notKept })}</span>
          <button
            className={`${button} hover:bg-amber-800`}
            onClick={() => setDismissedNotKept(notice.notKept)}
          >
            {t("hookAccount_dismiss")}
          </button>
        </>
      )}
    </div>
  );
}

/** The hooks screen's own lines about the account (its texts are fixed Japanese). */
export function AccountNoticeLines({ notice }: { notice: AccountNotice }) {
  return (
    <>
      {notice.keptInFile && (
        <p data-testid="account-in-file" className="text-xs text-gray-400">
          {notice.file
            ? `このデスクトップにはキーチェーンがないため、フックのアカウントはあなただけが読めるファイル ${notice.file} に保存しています。`
            : "このデスクトップにはキーチェーンがないため、フックのアカウントはデータディレクトリ内のあなただけが読めるファイルに保存しています。"}
        </p>
      )}
      {notice.setAside && (
        <p data-testid="account-set-aside" className="text-xs text-amber-300">
          {`アカウントのファイルを読めなかったため、そのファイルを別名で残し、新しいファイルに保存しました（${notice.setAside}）。`}
        </p>
      )}
      {notice.lost && (
        <p data-testid="account-lost" className="text-xs text-amber-300">
          以前のフックアカウントにサインインできなかったため、新しいアカウントで続けています。サーバーに貼り付け済みのトークンはもう通知されません。「新しいトークンを発行」でトークンを発行し、スニペットを貼り直してください。
        </p>
      )}
      {notice.notKept && (
        <p data-testid="account-not-kept" className="text-xs text-amber-300">
          {`フックのアカウントを保存できませんでした（${notice.notKept}）。アプリを終了すると、このアカウントのトークンは使えなくなります。`}
        </p>
      )}
    </>
  );
}
