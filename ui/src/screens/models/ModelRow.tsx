// One model of the list: name with its description, the meta line with the
// capability badges, the last download error, and the status with the
// actions that fit it.
import { useState } from "react";

import type { ModelDownloadProgressEvent, ModelInfo } from "../../bindings";
import type { ModelsHook } from "../../models/useModels";
import { InfoTip, StatusBadge } from "../../shell/components";
import { capabilityDescriptors } from "./capabilities";
import { metaLine, rowState } from "./format";

export function ModelRow({ model, entry, hook }: { model: ModelInfo; entry: ModelDownloadProgressEvent | undefined; hook: ModelsHook }) {
  const [confirming, setConfirming] = useState(false);
  const state = rowState(model, entry);
  const badges = capabilityDescriptors.filter((c) => model.capabilities[c.key]);

  return (
    <li className="list-row" aria-label={"Модель " + model.name}>
      <div className="list-row-main">
        <div className="row-title-line">
          <span className="row-title">{model.name}</span>
          <InfoTip text={model.description} />
        </div>
        <div className="meta-line">
          {metaLine(model)}
          {badges.length > 0 ? (
            <>
              {" "}
              <span className="cap-badges">
                {badges.map((c) => (
                  <span key={c.key} className="cap-badge" role="img" aria-label={c.label} title={c.label}>
                    {c.icon}
                  </span>
                ))}
              </span>
            </>
          ) : null}
        </div>
        {model.error ? (
          <p className="row-error" role="alert">
            {model.error}
          </p>
        ) : null}
      </div>
      <div className="list-row-side">
        <StatusBadge kind={state.badge}>{state.text}</StatusBadge>
        {state.progress !== null ? (
          <div
            className="meter"
            role="progressbar"
            aria-label={"Скачивание: " + model.name}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={state.progress}
          >
            <div className="meter-fill" style={{ width: Math.min(100, Math.max(0, state.progress)) + "%" }} />
          </div>
        ) : null}
        {state.speed ? <span className="meta-line">{state.speed}</span> : null}
        {state.actions.map((a) => (
          <button
            key={a.operation}
            type="button"
            className={a.primary ? "btn-small btn-small--primary" : "btn-small"}
            onClick={() => void hook[a.operation](model.id)}
          >
            {a.label}
          </button>
        ))}
        {state.deletable && !confirming ? (
          <button type="button" className="btn-small" aria-label={"Удалить: " + model.name} onClick={() => setConfirming(true)}>
            Удалить
          </button>
        ) : null}
        {state.deletable && confirming ? (
          <>
            <button
              type="button"
              className="btn-small btn-small--danger"
              onClick={() => {
                setConfirming(false);
                void hook.remove(model.id);
              }}
            >
              {`Удалить ${model.name}?`}
            </button>
            <button type="button" className="btn-small" onClick={() => setConfirming(false)}>
              Не удалять
            </button>
          </>
        ) : null}
      </div>
    </li>
  );
}
