// The History meta line and the Statistics figures.
import { describe, expect, it } from "vitest";

import type { HistoryEntry, StatsTotals } from "../../src/bindings";
import { historyMeta } from "../../src/screens/history/format";
import { countText, figureValue, formatDuration, type Figure } from "../../src/screens/stats/format";
import { entry, zeroTotals } from "../kit/fixtures";

describe("history meta line", () => {
  // Vitest runs with the machine's zone; the time part is checked apart.
  const when = new Date(entry().created_at).toLocaleString("ru-RU");

  it("writes the time in the Russian format", () => {
    expect(when).toMatch(/^\d\d\.\d\d\.2026, \d\d:\d\d:\d\d$/);
  });

  it.each<[string, Partial<HistoryEntry>, string]>([
    ["every part", {}, `${when} · 3.0 сек · ru · parakeet`],
    ["a translation without language", { translated: true, language: null }, `${when} · 3.0 сек · перевод → en · parakeet`],
    ["a translation", { translated: true, language: "en", model: null }, `${when} · 3.0 сек · перевод → en`],
    ["no language and no model", { language: null, model: null }, `${when} · 3.0 сек`],
    ["a missing duration", { audio_seconds: null as unknown as number, model: null }, `${when} · — · ru`],
    ["an invalid time", { created_at: Number.NaN, language: null, model: null }, "— · 3.0 сек"],
    ["a time out of range", { created_at: 9e15, language: null, model: null }, "— · 3.0 сек"],
  ])("%s", (_, over, text) => expect(historyMeta(entry(over))).toBe(text));
});

describe("statistics figures", () => {
  it.each<[number, string]>([
    [59, "59 сек"],
    [60, "1 мин"],
    [125, "2 мин"],
    [3599, "59 мин"],
    [3600, "1 ч 00 мин"],
    [3725, "1 ч 02 мин"],
    [0.4, "0 сек"],
    [-3, "0 сек"],
  ])("formatDuration(%d) is %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));

  it("groups five digits and more with a no-break space, four not", () => {
    expect(countText(12345)).toBe("12\u00a0345");
    expect(countText(1234)).toBe("1234");
    expect(countText(1234567)).toBe("1\u00a0234\u00a0567");
  });

  const totals: StatsTotals = { words: 12345, count: 1234, dictation_seconds: 3725, saved_seconds: 59, dictation_wpm: 130, speedup: 2.5 };
  it.each<[Figure, string]>([
    ["words", "12\u00a0345"],
    ["count", "1234"],
    ["dictation_seconds", "1 ч 02 мин"],
    ["saved_seconds", "59 сек"],
    ["dictation_wpm", "130 сл/мин"],
    ["speedup", "в 2.5 раза"],
  ])("%s reads %s", (figure, text) => expect(figureValue(totals, figure)).toBe(text));

  it("prints the speed-up in its shortest form, and every figure as — without a dictation", () => {
    expect(figureValue({ ...totals, speedup: 3 }, "speedup")).toBe("в 3 раза");
    expect(figureValue({ ...totals, speedup: 12.3 }, "speedup")).toBe("в 12.3 раза");
    const figures: Figure[] = ["words", "count", "dictation_seconds", "saved_seconds", "dictation_wpm", "speedup"];
    expect(figures.map((f) => figureValue({ ...zeroTotals, words: 7, saved_seconds: 30 }, f))).toEqual(Array(6).fill("—"));
  });
});
