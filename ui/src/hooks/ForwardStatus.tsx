// The hooks page's section on servers: for each connected server, whether
// the snippet's address reaches the relay from there. Unlike the page's fixed
// texts, it follows the interface's language.
import { useT, type TFunction } from "../i18n";
import { useServers } from "../store";
import { relayForwards } from "./forwarding";
import { useForwardStatuses, type ForwardStatus, type RelayForwards } from "./relayForward";

const COLOURS: Record<ForwardStatus["state"], string> = {
  starting: "text-gray-400",
  forwarding: "text-emerald-400",
  unavailable: "text-red-400",
  failed: "text-red-400",
};

// The hooks page's own fixed Japanese.
const HELD_PORT_ADVICE =
  "別のプログラムがポートを先に使っているサーバーでは、そこで使ったトークンを漏れたものとして「失効」し、新しいトークンを発行してください。";

/** The sidebar's line for a server whose agents' hooks cannot reach the relay, or null. */
export function forwardNote(store: RelayForwards, serverId: string, t: TFunction): string | null {
  const status = store.get(serverId);
  if (status?.state === "unavailable")
    return t("forward_sidebarUnavailable", { address: store.plan?.address ?? "" });
  if (status?.state === "failed") return t("forward_failed", { error: status.error ?? "" });
  return null;
}

export function ForwardSection({
  store = relayForwards,
  notifyHookUrl,
}: {
  store?: RelayForwards;
  /** The snippet's address, named when the relay is elsewhere. */
  notifyHookUrl: string;
}) {
  const { t } = useT();
  const { servers } = useServers();
  const statuses = useForwardStatuses(store);
  const plan = store.plan;
  // A build without a relay has nothing to say about servers.
  if (plan === null && notifyHookUrl === "") return null;
  const rows = servers.flatMap((server) => {
    const status = statuses.has(server.id) ? store.get(server.id) : undefined;
    return status ? [{ server, status }] : [];
  });
  const text = (status: ForwardStatus) => {
    const address = plan?.address ?? "";
    switch (status.state) {
      case "starting":
        return t("forward_starting");
      case "forwarding":
        return t("forward_active", { address });
      case "unavailable":
        return t("forward_unavailable", { address });
      case "failed":
        return t("forward_failed", { error: status.error ?? "" });
    }
  };
  return (
    <section aria-label="servers" className="rounded-lg border border-gray-800 p-4 space-y-3">
      <h2 className="text-sm font-semibold text-gray-200">{t("forward_title")}</h2>
      {plan === null ? (
        <p className="text-xs text-gray-400">{t("forward_hosted", { address: notifyHookUrl })}</p>
      ) : (
        <>
          <p className="text-xs text-gray-400">{t("forward_note", { address: plan.address })}</p>
          {!store.isWanted() ? (
            <p className="text-xs text-gray-500">{t("forward_off")}</p>
          ) : rows.length === 0 ? (
            <p className="text-xs text-gray-500">{t("forward_none")}</p>
          ) : (
            <ul className="space-y-1">
              {rows.map(({ server, status }) => (
                <li
                  key={server.id}
                  data-testid="forward"
                  data-state={status.state}
                  className="flex items-start justify-between gap-3 text-xs"
                >
                  <span className="shrink-0 font-mono text-gray-200">{server.name}</span>
                  <span
                    role={status.state === "unavailable" ? "alert" : undefined}
                    className={`flex-1 ${COLOURS[status.state]}`}
                  >
                    {text(status)}
                  </span>
                  {(status.state === "unavailable" || status.state === "failed") && (
                    <button
                      className="shrink-0 rounded px-2 py-0.5 text-xs text-gray-300 hover:bg-gray-800"
                      onClick={() => store.retry(server.id)}
                    >
                      {t("forward_retry")}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
          {rows.some((row) => row.status.state === "unavailable") && (
            <p data-testid="forward-held" className="text-xs text-red-300">
              {HELD_PORT_ADVICE}
            </p>
          )}
        </>
      )}
    </section>
  );
}
