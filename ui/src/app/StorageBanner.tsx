import { useEffect, useState } from "react";
import { onStorageUnavailable, webStorage } from "../store";

// Shown at most once a run: dismissed, it stays away on every screen.
let dismissed = false;

/**
 * A banner for a page whose web storage could not be opened: servers, image
 * settings and the relay session then last only until the application quits.
 */
export function StorageBanner() {
  const [reason, setReason] = useState<string | null>(null);
  useEffect(() => {
    if (dismissed) return;
    const end = onStorageUnavailable(setReason);
    // Opening it is what finds out; nothing may have asked for it yet.
    webStorage();
    return end;
  }, []);
  if (reason === null || dismissed) return null;
  return (
    <div
      role="alert"
      onClick={() => {
        dismissed = true;
        setReason(null);
      }}
      className="shrink-0 cursor-pointer bg-red-900 px-4 py-2 text-center text-xs text-red-100"
    >
      Settings cannot be saved: web storage could not be opened ({reason}). Servers, image settings
      and the hook sign-in are lost when Orvella quits. Click to dismiss.
    </div>
  );
}
