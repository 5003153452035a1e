// What the user must know about the hook account: kept in a file for want of
// a keychain, not kept at all, or an earlier account lost (the tokens on the
// servers then post to a user nobody follows).

import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { getBackend, type AccountNotice, type Backend } from "../backend";

const NONE: AccountNotice = { keptInFile: false, notKept: null, lost: false };

export function useAccountNotice(backend: Backend): AccountNotice {
  const [notice, setNotice] = useState<AccountNotice>(NONE);
  useEffect(() => backend.onAccountNotice?.(setNotice), [backend]);
  return notice;
}

/** The workspace-wide banner for a lost or unkept account (fixed English, like every banner). */
export function HookAccountBanner({ backend = getBackend() }: { backend?: Backend }) {
  const notice = useAccountNotice(backend);
  const navigate = useNavigate();
  const [issuing, setIssuing] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  if (!notice.lost && !notice.notKept) return null;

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

  return (
    <div
      role="alert"
      data-testid="hook-account-banner"
      className="fixed inset-x-0 bottom-0 z-50 flex items-center justify-center gap-3 bg-amber-900/95 px-4 py-2 text-xs text-amber-50"
    >
      {notice.lost ? (
        <>
          <span>
            The hook account of earlier runs could not be signed in again: the hook tokens pasted on
            your servers are no longer followed, and their events reach no one. Issue a new token
            and paste its snippet on your servers.
            {failed && ` (${failed})`}
          </span>
          <button
            className="rounded bg-amber-700 px-2 py-0.5 hover:bg-amber-600 disabled:opacity-40"
            disabled={issuing}
            onClick={issue}
          >
            Issue new token
          </button>
          <button
            className="rounded px-2 py-0.5 hover:bg-amber-800"
            onClick={() => backend.dismissLostAccount?.()}
          >
            Dismiss
          </button>
        </>
      ) : (
        <span>
          The hook account could not be kept ({notice.notKept}): it lasts until Orvella quits, and
          hook tokens issued now stop working after that.
        </span>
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
          このデスクトップにはキーチェーンがないため、フックのアカウントはデータディレクトリ内の
          あなただけが読めるファイルに保存しています。
        </p>
      )}
      {notice.lost && (
        <p data-testid="account-lost" className="text-xs text-amber-300">
          以前のフックアカウントにサインインできなかったため、新しいアカウントで続けています。
          サーバーに貼り付け済みのトークンはもう通知されません。「新しいトークンを発行」で
          トークンを発行し、スニペットを貼り直してください。
        </p>
      )}
      {notice.notKept && (
        <p data-testid="account-not-kept" className="text-xs text-amber-300">
          フックのアカウントを保存できませんでした（{notice.notKept}）。アプリを終了すると、
          このアカウントのトークンは使えなくなります。
        </p>
      )}
    </>
  );
}
