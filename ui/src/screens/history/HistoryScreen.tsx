// The History screen: the two history settings, clearing, and the stored
// dictations newest first, refreshed on every "history-changed-event".
import { useCallback, useRef, useState } from "react";

import { commandError, useAlive, type AliveScope } from "../../alive";
import { commands, events, type HistoryEntry, type HistoryRetention, type Result } from "../../bindings";
import { retentionLabels } from "../../labels";
import { Alert, EmptyState, Group, PageHeader, PlainRow, SettingRow } from "../../shell/components";
import { NumberField, wholeNumberOrNothing } from "../../shell/NumberField";
import { useSettings, type SettingsHook } from "../../shell/useSettings";
import { HistoryRow } from "./HistoryRow";

const copyMarkMs = 1500;

function SettingsCard({ hook, canClear, onClear }: { hook: SettingsHook; canClear: boolean; onClear: () => void }) {
  const { settings, loadError, saveError } = hook;
  if (loadError) return <Alert text="Не удалось загрузить настройки истории." />;
  if (!settings) return null;
  const errorOf = (key: string) => (saveError?.key === key ? saveError.message : null);
  const off = settings.history_limit === 0;
  return (
    <Group>
      <div className="card">
        <SettingRow name="history_limit" controlId="setting-history_limit" error={errorOf("history_limit")}>
          <NumberField
            id="setting-history_limit"
            stored={settings.history_limit}
            range={[0, 1000, 1]}
            // An emptied field writes nothing: read as 0 it would switch the
            // history off and delete every unpinned entry.
            parse={wholeNumberOrNothing}
            write={(n) => hook.update("history_limit", { history_limit: n })}
          />
        </SettingRow>
        <SettingRow
          name="history_retention"
          controlId="setting-history_retention"
          error={errorOf("history_retention")}
          disabledReason={off ? "Недоступно: история отключена (число записей — 0)." : null}
        >
          <select
            className="select"
            id="setting-history_retention"
            value={settings.history_retention}
            disabled={off}
            onChange={(event) =>
              void hook.update("history_retention", { history_retention: event.target.value as HistoryRetention })
            }
          >
            {retentionLabels.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </SettingRow>
        <PlainRow title="Очистить историю" tip="Удаляет все записи, кроме закреплённых.">
          <button type="button" className="btn-primary" disabled={!canClear} onClick={onClear}>
            Очистить
          </button>
        </PlainRow>
      </div>
    </Group>
  );
}

export function HistoryScreen() {
  const settings = useSettings();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [copiedId, setCopiedId] = useState<number | null>(null);
  const scopeRef = useRef<AliveScope | null>(null);

  const refresh = useCallback(async () => {
    const scope = scopeRef.current;
    try {
      const answer = await commands.getHistory();
      if (scope && !scope.current) return;
      if (answer.status === "ok") {
        setEntries(answer.data);
        setListError(null);
      } else {
        setListError(answer.error);
      }
    } catch {
      // A call that fails outright changes nothing.
    }
  }, []);

  const action = useCallback(
    async (send: () => Promise<Result<unknown, string>>) => {
      setActionError(await commandError(send));
      await refresh();
    },
    [refresh],
  );

  useAlive((scope) => {
    scopeRef.current = scope;
    void refresh();
    scope.hold(events.historyChangedEvent.listen(scope.guard(() => void refresh())));
  }, []);

  const copy = async (id: number) => {
    const message = await commandError(() => commands.copyHistoryEntry(id));
    setActionError(message);
    if (message !== null) return;
    setCopiedId(id);
    const scope = scopeRef.current;
    const timer = window.setTimeout(() => setCopiedId((shown) => (shown === id ? null : shown)), copyMarkMs);
    scope?.onEnd(() => window.clearTimeout(timer));
  };

  const clear = () => {
    if (window.confirm("Удалить все записи, кроме закреплённых?")) void action(() => commands.clearHistory());
  };

  return (
    <>
      <PageHeader title="История" description="Тексты хранятся только на этом компьютере. Аудио не сохраняется никогда." />
      <SettingsCard hook={settings} canClear={entries?.some((e) => !e.pinned) ?? false} onClear={clear} />
      <Alert text={actionError ?? listError} />
      <div className="card">
        {entries === null || entries.length === 0 ? (
          <EmptyState>{entries === null ? "Загрузка…" : "Здесь появятся ваши последние диктовки."}</EmptyState>
        ) : (
          <ul className="plain-list">
            {entries.map((e) => (
              <HistoryRow
                key={e.id}
                entry={e}
                copied={copiedId === e.id}
                onCopy={() => void copy(e.id)}
                onPin={() => void action(() => commands.setHistoryPinned(e.id, !e.pinned))}
                onDelete={() => void action(() => commands.deleteHistoryEntry(e.id))}
              />
            ))}
          </ul>
        )}
      </div>
    </>
  );
}
