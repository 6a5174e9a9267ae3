// The Models screen's rules: texts, the filter and grouping, the row per
// status, the engine status and the last result.
import { describe, expect, it } from "vitest";

import type { EngineStatus, ModelInfo, TranscriptionEvent } from "../../src/bindings";
import {
  engineStatusText,
  groupModels,
  lastResultLine,
  metaLine,
  rowState,
  sizeText,
  speedText,
  storedPercent,
} from "../../src/screens/models/format";
import type { CapabilityKey } from "../../src/screens/models/capabilities";
import { model, modelsOfEveryStatus } from "../kit/fixtures";

const progress = (percentage: number, bytes_per_sec: number | null = null) => ({
  model_id: "m",
  downloaded: 0,
  total: 0,
  percentage,
  bytes_per_sec,
});

describe("texts", () => {
  it.each<[number, string]>([
    [0, "0 МБ"],
    [272_400_000, "272 МБ"],
    [999_999_999, "1000 МБ"],
    [1_000_000_000, "1.0 ГБ"],
    [1_149_000_000, "1.1 ГБ"],
  ])("size of %d bytes is %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it.each<[number | null, string]>([
    [null, ""],
    [0, ""],
    [-5, ""],
    [Number.NaN, ""],
    [2_460_000, "2.5 МБ/с"],
  ])("speed %s reads %j", (rate, text) => expect(speedText(rate)).toBe(text));

  it.each<[Partial<ModelInfo>, number]>([
    [{ size_bytes: 1000, downloaded_bytes: 379 }, 37],
    [{ size_bytes: 1000, downloaded_bytes: 999 }, 99],
    [{ size_bytes: 0, downloaded_bytes: 50 }, 0],
  ])("stored percent of %j is %d", (over, percent) => expect(storedPercent(model(over))).toBe(percent));

  it.each<[Partial<ModelInfo>, string]>([
    [{ size_bytes: 1_200_000_000, parameters: "600M", quant: "Q8_0", languages: ["ru"] }, "1.2 ГБ · 600M параметров · Q8_0 · ru"],
    [{ languages: Array.from({ length: 25 }, (_, i) => "l" + i) }, "500 МБ · 25 языков"],
    [{ size_bytes: 42_000_000, languages: [], quant: "", parameters: "" }, "42 МБ"],
  ])("meta line of %j", (over, text) => expect(metaLine(model(over))).toBe(text));
});

describe("filter and grouping", () => {
  const names = (list: ModelInfo[]) => list.map((m) => m.name);
  const grouped = (wanted: CapabilityKey[], language: string, models = modelsOfEveryStatus) => {
    const g = groupModels(models, new Set(wanted), language);
    return [names(g.installed), names(g.suitable), names(g.unsuitable)];
  };

  it("places installed statuses first, then remote and failed ones by language", () => {
    expect(grouped([], "ru")).toEqual([
      ["Parakeet", "Moonshine", "Whisper", "Checking", "Gone", "mine"],
      ["Broken", "Partial"],
      ["German"],
    ]);
  });

  it("never shows the unsuitable group under auto", () => {
    expect(grouped([], "auto")[2]).toEqual([]);
  });

  it("matches the primary subtag both ways", () => {
    const us = model({ id: "us", name: "US", languages: ["en-US"] });
    const en = model({ id: "en", name: "EN", languages: ["EN"] });
    expect(grouped([], "en", [us, en])).toEqual([[], ["US", "EN"], []]);
    expect(grouped([], "en-GB", [us, en])).toEqual([[], ["US", "EN"], []]);
    expect(grouped([], "en_gb", [us])).toEqual([[], ["US"], []]);
  });

  it("keeps a model only when it has every wanted capability; the custom file goes under any filter", () => {
    expect(grouped(["streaming"], "ru")).toEqual([["Parakeet"], [], []]);
    expect(grouped(["streaming", "translate"], "ru")).toEqual([[], [], []]);
    expect(grouped(["language_detection"], "auto")).toEqual([[], ["German"], []]);
  });

  it("gives no group for an empty list", () => {
    expect(grouped([], "ru", [])).toEqual([[], [], []]);
  });
});

describe("row per status", () => {
  type Row = [string, string, string[], boolean];
  const shown = (m: ModelInfo, entry?: ReturnType<typeof progress>): Row => {
    const r = rowState(m, entry);
    return [r.badge, r.text, r.actions.map((a) => (a.primary ? "*" : "") + a.label), r.deletable];
  };

  it.each<[string, Partial<ModelInfo>, Row]>([
    ["selected ready", { status: "ready", is_selected: true }, ["ok", "Активна", [], true]],
    ["ready", { status: "ready" }, ["none", "Установлена", ["Выбрать"], true]],
    ["downloading without progress", { status: "downloading", downloaded_bytes: 100_000_000 }, ["none", "Скачивание 20%", ["Отмена"], false]],
    ["verifying", { status: "verifying" }, ["none", "Проверка файла…", [], false]],
    ["failed", { status: "failed", error: "нет места" }, ["error", "Ошибка", ["*Повторить"], false]],
    ["missing", { status: "missing", is_selected: true }, ["error", "Файл не найден", ["*Скачать снова"], false]],
    ["remote", { status: "remote" }, ["none", "Не скачана", ["*Скачать и выбрать", "Только скачать"], false]],
    [
      "remote with 37.9 %",
      { status: "remote", size_bytes: 1000, downloaded_bytes: 379 },
      ["none", "Скачано 37%", ["*Продолжить и выбрать", "Только скачать"], false],
    ],
  ])("%s", (_, over, row) => expect(shown(model(over))).toEqual(row));

  it("rounds the progress event's percent, fills the bar and shows only a positive speed", () => {
    const downloading = model({ status: "downloading" });
    expect(rowState(downloading, progress(99.6, 0))).toMatchObject({ text: "Скачивание 100%", progress: 100, speed: "" });
    expect(rowState(downloading, progress(12.4, null))).toMatchObject({ text: "Скачивание 12%", progress: 12, speed: "" });
    expect(rowState(downloading, progress(50, 3_000_000))).toMatchObject({ speed: "3.0 МБ/с" });
  });
});

describe("engine status", () => {
  const models = [model({ id: "a", name: "Альфа" }), model({ id: "b", name: "Бета", is_selected: true })];
  const status = (state: EngineStatus["state"], model_id: string | null = null): EngineStatus => ({ state, model_id, error: null });

  it.each<[EngineStatus, ModelInfo[], string]>([
    [status("loading", "a"), models, "Загрузка модели Альфа…"],
    [status("loaded", "a"), models, "Модель загружена: Альфа"],
    [status("transcribing", "a"), models, "Распознавание: Альфа"],
    [status("failed", "a"), models, "Не удалось загрузить модель"],
    [status("unloaded"), models, "Активная модель: Бета (загрузится при записи)"],
    // The name falls back to the selected model, then to the id itself.
    [status("loaded", "zzz"), models, "Модель загружена: Бета"],
    [status("loaded", "zzz"), [], "Модель загружена: zzz"],
    [status("unloaded"), [], "Модель не выбрана"],
  ])("%j", (s, list, text) => expect(engineStatusText(s, list)).toBe(text));

  const event = (over: Partial<TranscriptionEvent>): TranscriptionEvent => ({
    ok: true,
    text: "",
    language: null,
    audio_seconds: 0,
    elapsed_ms: 0,
    error: null,
    ...over,
  });
  it.each<[Partial<TranscriptionEvent>, string]>([
    [{ audio_seconds: 3.04, elapsed_ms: 1260 }, "3.0 с аудио распознано за 1.3 с"],
    [{ audio_seconds: 12, elapsed_ms: 800 }, "12.0 с аудио распознано за 0.8 с"],
    [{ ok: false, error: "Модель не загружена" }, "Модель не загружена"],
    [{ ok: false, error: null }, "Не удалось распознать запись."],
  ])("last result %j", (over, text) => expect(lastResultLine(event(over))).toBe(text));
});
