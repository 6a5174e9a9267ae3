// The Diagnostics state names and the copied report.
import { describe, expect, it } from "vitest";

import { diagnosticsReportText, diagnosticsValues, stateName } from "../../src/screens/diagnostics/report";
import { report } from "../kit/fixtures";

describe("state names", () => {
  it.each<[string, string]>([
    ["loaded", "загружена"],
    ["Loaded", "загружена"],
    ["LOADED", "загружена"],
    ["Unloaded", "не загружена"],
    ["loading", "загружается"],
    ["Transcribing", "распознаёт"],
    ["failed", "ошибка загрузки"],
    ["unknown", "unknown"],
    ["constructor", "constructor"],
  ])("%s → %s", (state, name) => expect(stateName(state)).toBe(name));
});

describe("report text", () => {
  it("reads the absent values and no errors", () => {
    expect(diagnosticsReportText(report())).toBe(
      [
        "Vocarin 0.1.0, linux x86_64",
        "Модель выбрана: —",
        "Состояние движка: не загружена",
        "Загружена: нет",
        "Архитектура: —",
        "Бэкенд: —",
        "Устройство: —",
        "Выбор устройства: auto",
        "Политика выгрузки: Min5",
        "Память приложения: 211 МБ",
        "Память воркера: процесса нет",
        "Микрофон: default",
        "Горячие клавиши: работают",
        "Последние ошибки: нет",
      ].join("\n"),
    );
  });

  it("lists two errors newest first under the header, without a final line feed", () => {
    const text = diagnosticsReportText(
      report({
        engine_state: "Loaded",
        selected_model: "parakeet",
        loaded_model: "parakeet",
        architecture: "parakeet tdt",
        backend: "CPU",
        device: "Radeon (8192 МБ)",
        compute_device: "vulkan:0000:03:00.0",
        worker_pid: 4242,
        worker_memory_mb: 1023.5,
        app_memory_mb: null,
        hotkey_error: "Горячие клавиши недоступны",
        errors: [
          { seconds_ago: 2.6, source: "вставка", message: "Окно не найдено" },
          { seconds_ago: 61.2, source: "запись", message: "Микрофон занят" },
        ],
      }),
    );
    expect(text).toBe(
      [
        "Vocarin 0.1.0, linux x86_64",
        "Модель выбрана: parakeet",
        "Состояние движка: загружена",
        "Загружена: parakeet",
        "Архитектура: parakeet tdt",
        "Бэкенд: CPU",
        "Устройство: Radeon (8192 МБ)",
        "Выбор устройства: vulkan:0000:03:00.0",
        "Политика выгрузки: Min5",
        "Память приложения: —",
        "Память воркера: 1024 МБ",
        "Микрофон: default",
        "Горячие клавиши: Горячие клавиши недоступны",
        "Последние ошибки: ",
        "  3 с назад · вставка: Окно не найдено",
        "  61 с назад · запись: Микрофон занят",
      ].join("\n"),
    );
    expect(text.endsWith("\n")).toBe(false);
  });

  it("shows a worker without a readable memory as —", () => {
    expect(diagnosticsValues(report({ worker_pid: 7, worker_memory_mb: null })).workerMemory).toBe("—");
  });
});
