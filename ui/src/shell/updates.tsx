// The update controls, all driven by the one update hook: the version line
// of the sidebar, the policy banner above the panel and the card of the
// Settings screen.
import { useState } from "react";

import { errorText } from "../alive";
import { commands } from "../bindings";
import { Group } from "./components";
import { RefreshIcon } from "./icons";
import { deadlineText, downloadProgressText, updateStatusText, type Updates } from "./useUpdates";

export function SidebarVersion({ updates }: { updates: Updates }) {
  const { status, busy, error } = updates;
  const line = updateStatusText(busy, status);
  return (
    <div className="sidebar-version">
      <div className="sidebar-version-line">
        <span>v{status?.current_version ?? ""}</span>
        <button
          type="button"
          className={"icon-btn" + (busy === "checking" ? " is-spinning" : "")}
          aria-label="Проверить обновления"
          title={"Проверить обновления. " + line}
          disabled={busy !== null}
          onClick={() => void updates.check()}
        >
          <RefreshIcon />
        </button>
      </div>
      {status?.state === "available" ? (
        <div className="sidebar-update" role="status">
          <span>Доступна версия {status.version}</span>
          {busy === "installing" ? (
            <span className="sidebar-update-progress">Скачивание: {downloadProgressText(updates.progress)}</span>
          ) : (
            <button
              type="button"
              className="btn-small btn-small--primary"
              disabled={busy !== null}
              onClick={() => void updates.install()}
            >
              Установить
            </button>
          )}
        </div>
      ) : null}
      {error ? (
        <p className="row-error" role="alert">
          {error}
        </p>
      ) : status?.state === "error" && status.error ? (
        <p className="row-error">{status.error}</p>
      ) : null}
    </div>
  );
}

export function PolicyBanner({ updates }: { updates: Updates }) {
  const [dismissed, setDismissed] = useState(false);
  const [supportError, setSupportError] = useState<string | null>(null);
  const { policy, busy } = updates;
  if (!policy || policy.mode === "none") return null;
  const required = policy.mode === "required";
  if (!required && dismissed) return null;

  const support = async () => {
    setSupportError(null);
    try {
      const answer = await commands.openSupport();
      if (answer.status === "error") setSupportError(answer.error);
    } catch (failure) {
      setSupportError(errorText(failure));
    }
  };

  let text: string;
  if (required) {
    text =
      "Эта версия больше не поддерживается: новые записи отключены, пока вы не установите обновление. Ваши данные сохранены.";
  } else if (policy.deadline) {
    text = "Установите обновление до " + deadlineText(policy.deadline) + ": после этого новые записи будут недоступны.";
  } else {
    text = "Рекомендуем установить обновление.";
  }
  const error = updates.error ?? supportError;
  return (
    <div
      className={"policy-banner" + (required ? " policy-banner--required" : "")}
      role={required ? "alertdialog" : "status"}
      aria-labelledby="policy-title"
    >
      <div className="policy-banner-text">
        <strong id="policy-title">{required ? "Нужно обновить Vocarin" : "Доступна версия " + (policy.latest_version ?? "")}</strong>
        <p>{text}</p>
        {busy === "installing" ? <p>Скачивание: {downloadProgressText(updates.progress)}</p> : null}
        {error ? (
          <p className="row-error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
      <div className="policy-banner-actions">
        <button type="button" className="btn-small btn-small--primary" disabled={busy !== null} onClick={() => void updates.install()}>
          Обновить
        </button>
        {required ? (
          <button type="button" className="btn-small" onClick={() => void support()}>
            Поддержка
          </button>
        ) : (
          <button type="button" className="btn-small" onClick={() => setDismissed(true)}>
            Позже
          </button>
        )}
      </div>
    </div>
  );
}

export function UpdatesCard({ updates }: { updates: Updates }) {
  const { status, busy } = updates;
  const failed = status?.state === "error" && busy !== "checking";
  return (
    <Group label="Версия и обновления">
      <div className="card">
        <div className="row">
          <div className="row-main">
            <div className="row-title-line">
              <span className="row-title">Версия v{status?.current_version ?? ""}</span>
            </div>
            <p className={failed ? "row-error" : "row-note"} role="status">
              {updateStatusText(busy, status)}
            </p>
          </div>
          <div className="row-control">
            {status?.state === "available" ? (
              <button type="button" className="btn-primary" disabled={busy !== null} onClick={() => void updates.install()}>
                Установить
              </button>
            ) : null}
            <button type="button" className="btn-secondary" disabled={busy !== null} onClick={() => void updates.check()}>
              Проверить сейчас
            </button>
          </div>
        </div>
      </div>
    </Group>
  );
}
