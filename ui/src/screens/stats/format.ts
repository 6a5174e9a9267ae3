// The figures of the Statistics screen.
import type { StatsTotals } from "../../bindings";

// Groups of three with a no-break space from five digits on: 12 345, 1234.
const counts = new Intl.NumberFormat("ru-RU", { useGrouping: "min2" } as Intl.NumberFormatOptions);

export function countText(n: number): string {
  return counts.format(n);
}

/** Hours and minutes, minutes, or seconds below a minute. */
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return `${h} ч ${String(m).padStart(2, "0")} мин`;
  if (m > 0) return `${m} мин`;
  return `${s} сек`;
}

export type Figure = "words" | "count" | "dictation_seconds" | "saved_seconds" | "dictation_wpm" | "speedup";

/** A figure of one period; every figure is "—" for a period without a dictation. */
export function figureValue(totals: StatsTotals, figure: Figure): string {
  if (totals.count === 0) return "—";
  switch (figure) {
    case "words":
    case "count":
      return countText(totals[figure]);
    case "dictation_seconds":
    case "saved_seconds":
      return formatDuration(totals[figure]);
    case "dictation_wpm":
      return `${totals.dictation_wpm} сл/мин`;
    case "speedup":
      return `в ${String(totals.speedup)} раза`;
  }
}
