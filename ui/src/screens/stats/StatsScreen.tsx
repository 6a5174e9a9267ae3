// The Statistics screen: all-time and today's figures, the typing speed the
// saving is measured against, and resetting every counter.
import { useCallback, useRef, useState } from "react";

import { commandError, errorText, useAlive, type AliveScope } from "../../alive";
import { commands, type StatsSummary, type StatsTotals } from "../../bindings";
import { Alert, Group, PageHeader, PlainRow, SettingRow } from "../../shell/components";
import { NumberField, wholeNumber } from "../../shell/NumberField";
import { useSettings } from "../../shell/useSettings";
import { figureValue, type Figure } from "./format";

const zero: StatsTotals = { words: 0, count: 0, dictation_seconds: 0, saved_seconds: 0, dictation_wpm: 0, speedup: 0 };

const allTime: readonly [string, Figure][] = [
  ["Слов продиктовано", "words"],
  ["Диктовок", "count"],
  ["Время диктовки", "dictation_seconds"],
  ["Сэкономлено времени", "saved_seconds"],
  ["Скорость диктовки", "dictation_wpm"],
  ["Быстрее печати", "speedup"],
];
const today: readonly [string, Figure][] = [
  ["Слов продиктовано", "words"],
  ["Сэкономлено времени", "saved_seconds"],
];

function FigureCard({ label, totals, rows }: { label: string; totals: StatsTotals; rows: readonly [string, Figure][] }) {
  return (
    <Group label={label}>
      <div className="card">
        {rows.map(([title, figure]) => (
          <PlainRow key={figure} title={title}>
            <span className="hotkey-chip">{figureValue(totals, figure)}</span>
          </PlainRow>
        ))}
      </div>
    </Group>
  );
}

export function StatsScreen() {
  const settings = useSettings();
  const [summary, setSummary] = useState<StatsSummary | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [resetError, setResetError] = useState<string | null>(null);
  const scopeRef = useRef<AliveScope | null>(null);

  const load = useCallback(async () => {
    const scope = scopeRef.current;
    let answer;
    try {
      answer = await commands.getStats();
    } catch (failure) {
      answer = { status: "error" as const, error: errorText(failure) };
    }
    if (scope && !scope.current) return;
    if (answer.status === "ok") {
      setSummary(answer.data);
      setLoadError(null);
    } else {
      setLoadError(answer.error);
    }
  }, []);

  useAlive((scope) => {
    scopeRef.current = scope;
    void load();
  }, []);

  const reset = async () => {
    if (!window.confirm("Сбросить всю статистику?")) return;
    setResetError(await commandError(() => commands.resetStats()));
    await load();
  };

  const stored = settings.settings;
  const saveError = settings.saveError?.key === "typing_wpm" ? settings.saveError.message : null;
  return (
    <>
      <PageHeader
        title="Статистика"
        description="Сколько вы продиктовали и сколько времени сэкономили по сравнению с набором на клавиатуре. Хранятся только счётчики — тексты не сохраняются."
      />
      <Alert text={resetError ?? loadError} />
      <FigureCard label="За всё время" totals={summary?.total ?? zero} rows={allTime} />
      <FigureCard label="Сегодня" totals={summary?.today ?? zero} rows={today} />
      <Group>
        <div className="card">
          {stored ? (
            <SettingRow name="typing_wpm" controlId="setting-typing_wpm" error={saveError}>
              <NumberField
                id="setting-typing_wpm"
                stored={stored.typing_wpm}
                range={[10, 200, 5]}
                parse={wholeNumber}
                // The saving figures depend on the typing speed.
                write={(n) =>
                  settings.update("typing_wpm", { typing_wpm: n }).then((message) => {
                    void load();
                    return message;
                  })
                }
              />
            </SettingRow>
          ) : null}
          <PlainRow title="Сбросить статистику" tip="Обнуляет все счётчики.">
            <button type="button" className="btn-primary" onClick={() => void reset()}>
              Сбросить
            </button>
          </PlainRow>
        </div>
      </Group>
    </>
  );
}
