// The Models screen: the engine's state and last result, the toolbar, the
// capability filter, and the models in three groups.
import { useState } from "react";

import { useAlive } from "../../alive";
import { commands, type ModelInfo } from "../../bindings";
import { useModels, type ModelsHook } from "../../models/useModels";
import { Alert, EmptyState, Group, PageHeader } from "../../shell/components";
import { capabilityDescriptors, type CapabilityKey } from "./capabilities";
import { engineStatusText, groupModels, lastResultLine } from "./format";
import { ModelRow } from "./ModelRow";
import { useEngineStatus, type EngineStatusHook } from "./useEngineStatus";

function StatusCard({ engine, models }: { engine: EngineStatusHook; models: readonly ModelInfo[] }) {
  const { status, last } = engine;
  const alert = status.error || engine.error;
  return (
    <Group label="Состояние распознавания">
      <div className="card">
        <div className="row">
          <div className="row-main">
            <div className="row-title" role="status">
              {engineStatusText(status, models)}
            </div>
            {alert ? (
              <p className="row-error" role="alert">
                {alert}
              </p>
            ) : null}
            {last ? <p className="row-desc">{lastResultLine(last)}</p> : null}
            {last?.ok ? (
              <p className="engine-text" aria-label="Последний результат">
                {last.text === "" ? "(пусто)" : last.text}
              </p>
            ) : null}
          </div>
          <div className="row-control">
            <button type="button" className="btn-secondary" disabled={status.state !== "loaded"} onClick={() => void engine.unload()}>
              Выгрузить модель
            </button>
          </div>
        </div>
      </div>
    </Group>
  );
}

function ModelGroup(props: { label: string; note?: string; models: ModelInfo[]; hook: ModelsHook }) {
  if (props.models.length === 0) return null;
  return (
    <Group label={props.label}>
      {props.note ? <p className="row-note">{props.note}</p> : null}
      <div className="card">
        <ul className="plain-list">
          {props.models.map((m) => (
            <ModelRow key={m.id} model={m} entry={props.hook.progress.get(m.id)} hook={props.hook} />
          ))}
        </ul>
      </div>
    </Group>
  );
}

export function ModelsScreen() {
  const hook = useModels();
  const engine = useEngineStatus();
  const [language, setLanguage] = useState("auto");
  const [wanted, setWanted] = useState<ReadonlySet<CapabilityKey>>(new Set());

  useAlive((scope) => {
    // A failed read keeps "auto", unreported.
    commands.getSettings().then(
      scope.guard((answer) => {
        if (answer.status === "ok") setLanguage(answer.data.selected_language);
      }),
      () => undefined,
    );
  }, []);

  const toggle = (key: CapabilityKey) =>
    setWanted((old) => {
      const next = new Set(old);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  const groups = groupModels(hook.models, wanted, language);
  const nothingPasses = wanted.size > 0 && groups.installed.length + groups.suitable.length + groups.unsuitable.length === 0;

  return (
    <>
      <PageHeader
        title="Модели"
        description="Модели скачиваются один раз и работают локально. Свои файлы .gguf можно положить в папку моделей — они появятся в списке после пересканирования."
      />
      <StatusCard engine={engine} models={hook.models} />
      <div className="toolbar">
        <button type="button" className="btn-secondary" onClick={() => void hook.refresh()}>
          Пересканировать
        </button>
        <button type="button" className="btn-secondary" onClick={() => void hook.openFolder()}>
          Открыть папку моделей
        </button>
      </div>
      <Alert text={hook.error} />
      <div className="group">
        <div className="cap-filters" role="group" aria-label="Фильтр моделей">
          {capabilityDescriptors.map((c) => (
            <button
              key={c.key}
              type="button"
              className={"cap-filter" + (wanted.has(c.key) ? " is-on" : "")}
              aria-pressed={wanted.has(c.key)}
              title={c.label}
              onClick={() => toggle(c.key)}
            >
              {c.icon} {c.short}
            </button>
          ))}
        </div>
      </div>
      {nothingPasses ? <EmptyState>Нет моделей со всеми выбранными параметрами.</EmptyState> : null}
      <ModelGroup label="Установленные" models={groups.installed} hook={hook} />
      <ModelGroup label="Подходят для вашего языка" models={groups.suitable} hook={hook} />
      <ModelGroup
        label="Не поддерживают выбранный язык"
        note="Эти модели не заявляют поддержку выбранного языка распознавания."
        models={groups.unsuitable}
        hook={hook}
      />
    </>
  );
}
