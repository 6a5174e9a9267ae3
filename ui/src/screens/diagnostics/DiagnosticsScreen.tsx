// The Diagnostics screen: the report polled every two seconds while the tab
// is open, shown in four groups and copied as plain text.
import { useRef, useState } from "react";

import { useAlive, type AliveScope } from "../../alive";
import { commands, type DiagnosticsReport } from "../../bindings";
import { EmptyState, Group, PageHeader, PlainRow } from "../../shell/components";
import { diagnosticsReportText, diagnosticsValues, errorAge } from "./report";

const pollMs = 2000;
const copyMarkMs = 2000;

function Values({ rows }: { rows: readonly [string, string][] }) {
  return (
    <div className="card">
      {rows.map(([title, value]) => (
        <PlainRow key={title} title={title} valueClass="diag-value">
          {value}
        </PlainRow>
      ))}
    </div>
  );
}

export function DiagnosticsScreen() {
  const [report, setReport] = useState<DiagnosticsReport | null>(null);
  const [copied, setCopied] = useState(false);
  const scopeRef = useRef<AliveScope | null>(null);

  useAlive((s) => {
    scopeRef.current = s;
    // Not sequenced: every tick asks again, and every answer replaces the
    // report; a failed one keeps the last.
    const ask = () => void commands.getDiagnostics().then(s.guard(setReport), () => undefined);
    ask();
    const timer = window.setInterval(ask, pollMs);
    s.onEnd(() => window.clearInterval(timer));
  }, []);

  if (!report) return <PageHeader title="Диагностика" />;

  const copy = () => {
    const text = diagnosticsReportText(report);
    // A failed write leaves the button as it was.
    const scope = scopeRef.current;
    navigator.clipboard.writeText(text).then(() => {
      if (!scope?.current) return;
      setCopied(true);
      const timer = window.setTimeout(() => setCopied(false), copyMarkMs);
      scope.onEnd(() => window.clearTimeout(timer));
    }, () => undefined);
  };

  const v = diagnosticsValues(report);
  return (
    <>
      <PageHeader title="Диагностика" description="Состояние распознавания и памяти. Отчёт не содержит продиктованного текста и аудио." />
      <div className="toolbar">
        <button type="button" className="btn-secondary" onClick={copy}>
          {copied ? "Скопировано" : "Скопировать отчёт"}
        </button>
      </div>
      <Group label="Распознавание">
        <Values
          rows={[
            ["Выбранная модель", v.selected],
            ["Состояние", v.state],
            ["Загружена", v.loaded],
            ["Архитектура", v.architecture],
            ["Бэкенд", v.backend],
            ["Устройство", v.device],
            ["Выбор устройства", v.computeDevice],
            ["Политика выгрузки", v.unloadPolicy],
          ]}
        />
      </Group>
      <Group label="Память">
        <Values
          rows={[
            ["Приложение", v.appMemory],
            ["Воркер распознавания", v.workerMemory],
          ]}
        />
      </Group>
      <Group label="Система">
        <Values
          rows={[
            ["Версия", v.version],
            ["Микрофон", v.microphone],
            ["Горячие клавиши", v.hotkeys],
          ]}
        />
      </Group>
      <Group label="Последние ошибки">
        <div className="card">
          {report.errors.length === 0 ? (
            <EmptyState>Ошибок нет.</EmptyState>
          ) : (
            <ul className="plain-list">
              {report.errors.map((e, i) => (
                <li key={i} className="list-row">
                  <div className="list-row-main">
                    <div className="list-row-text">{e.message}</div>
                    <div className="list-row-sub">{errorAge(e)}</div>
                  </div>
                </li>
              ))}
            </ul>
          )}
        </div>
      </Group>
    </>
  );
}
