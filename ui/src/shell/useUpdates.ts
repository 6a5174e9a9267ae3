// The update hook of the page: the update status, the policy and the
// install progress, kept current by their events for the page's life, and
// the two actions check and install.
import { useCallback, useState } from "react";

import { errorText, useAlive } from "../alive";
import { commands, events, type PolicyStatus, type UpdateStatus } from "../bindings";

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export type UpdateBusy = null | "checking" | "installing";

export interface Updates {
  status: UpdateStatus | null;
  policy: PolicyStatus | null;
  progress: UpdateProgress | null;
  busy: UpdateBusy;
  error: string | null;
  check(): Promise<void>;
  install(): Promise<void>;
}

export function useUpdates(): Updates {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [policy, setPolicy] = useState<PolicyStatus | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [busy, setBusy] = useState<UpdateBusy>(null);
  const [error, setError] = useState<string | null>(null);

  useAlive((scope) => {
    commands.getUpdateStatus().then(scope.guard(setStatus), () => undefined);
    scope.hold(events.updateStatus.listen(scope.guard((e) => setStatus(e.payload))));
    commands.getPolicyStatus().then(scope.guard(setPolicy), () => undefined);
    scope.hold(events.policyStatus.listen(scope.guard((e) => setPolicy(e.payload))));
    scope.hold(
      events.updateProgressEvent.listen(
        scope.guard((e) => setProgress({ downloaded: e.payload.downloaded, total: e.payload.total ?? null })),
      ),
    );
  }, []);

  const check = useCallback(async () => {
    setBusy("checking");
    setError(null);
    try {
      setStatus(await commands.checkForUpdates());
    } catch (failure) {
      // No update service, or the bridge failed: the text shows where a
      // failed install shows; the next check clears it.
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }, []);

  const install = useCallback(async () => {
    setBusy("installing");
    setError(null);
    setProgress(null);
    try {
      const answer = await commands.installUpdate();
      if (answer.status === "error") setError(answer.error);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  }, []);

  return { status, policy, progress, busy, error, check, install };
}

/** The update state as one line. */
export function updateStatusText(busy: UpdateBusy, status: UpdateStatus | null): string {
  if (busy === "checking") return "Проверяю…";
  switch (status?.state) {
    case "available":
      return "Доступна версия " + (status.version ?? "");
    case "up_to_date":
      return "Установлена последняя версия";
    case "error":
      return status.error || "Не удалось проверить обновления";
    default:
      return "Ещё не проверялось";
  }
}

const mebibytes = (bytes: number) => (bytes / 1048576).toFixed(1) + " МБ";

export function downloadProgressText(progress: UpdateProgress | null): string {
  if (!progress) return "Подготовка…";
  const downloaded = mebibytes(progress.downloaded);
  return progress.total === null ? downloaded : downloaded + " из " + mebibytes(progress.total);
}

/** The policy deadline (UTC text) in the local zone, long date and short time. */
export function deadlineText(deadline: string): string {
  const when = new Date(deadline);
  if (Number.isNaN(when.getTime())) return deadline;
  return when.toLocaleString("ru-RU", { dateStyle: "long", timeStyle: "short" });
}
