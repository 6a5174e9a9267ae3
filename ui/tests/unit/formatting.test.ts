// The pure pieces of the shell and the Settings screen: the language and
// compute-device choices, the update texts and the settings write queue.
import { describe, expect, it } from "vitest";

import type { ComputeDevice, ModelInfo } from "../../src/bindings";
import { computeDeviceOptions, languageOptions } from "../../src/settings/options";
import { createWriteQueue } from "../../src/shell/useSettings";
import { deadlineText, downloadProgressText, updateStatusText } from "../../src/shell/useUpdates";

const model = (languages: string[], language_detection = true): ModelInfo => ({
  id: "m",
  name: "M",
  description: "",
  family: "whisper",
  parameters: "",
  license: "",
  languages,
  capabilities: { streaming: false, translate: false, language_detection, timestamps: false },
  quant: "",
  size_bytes: 0,
  downloaded_bytes: 0,
  status: "ready",
  error: null,
  is_custom: false,
  is_selected: true,
});

describe("languageOptions", () => {
  it("offers only automatic detection without a model", () => {
    expect(languageOptions(null)).toEqual([{ value: "auto", label: "Автоопределение" }]);
  });

  it("cuts codes, skips duplicates, names them in Russian with a capital and sorts them in Russian order", () => {
    expect(languageOptions(model(["en-US", "ru", "de", "EN_gb", "uk", "xq"]))).toEqual([
      { value: "auto", label: "Автоопределение" },
      { value: "en", label: "Английский" },
      { value: "de", label: "Немецкий" },
      { value: "ru", label: "Русский" },
      { value: "uk", label: "Украинский" },
      { value: "xq", label: "xq" },
    ]);
  });

  it("calls auto Russian for a model that cannot detect the language", () => {
    expect(languageOptions(model(["ru"], false))[0]).toEqual({ value: "auto", label: "Авто (русский)" });
  });
});

const device = (key: string, is_gpu: boolean, memory_mb = 0, description = key): ComputeDevice => ({
  key,
  description,
  kind: key.split(":")[0],
  is_gpu,
  memory_mb,
});

describe("computeDeviceOptions", () => {
  it.each<[string, ComputeDevice[], string, [string, string][]]>([
    ["no GPU", [device("cpu:0", false)], "auto", [["auto", "Авто"], ["cpu", "Процессор (CPU)"]]],
    [
      "a GPU with memory, one without",
      [device("cpu:0", false), device("vulkan:0000:03:00.0", true, 8192, "Radeon"), device("vulkan:1", true, 0, "llvmpipe")],
      "vulkan:1",
      [
        ["auto", "Авто (видеокарта, если есть)"],
        ["cpu", "Процессор (CPU)"],
        ["vulkan:0000:03:00.0", "Radeon · 8.0 ГБ"],
        ["vulkan:1", "llvmpipe"],
      ],
    ],
    [
      "a stored key that is not listed",
      [],
      "vulkan:0000:09:00.0",
      [["auto", "Авто"], ["cpu", "Процессор (CPU)"], ["vulkan:0000:09:00.0", "Выбранное устройство недоступно"]],
    ],
  ])("%s", (_, devices, stored, choices) => {
    expect(computeDeviceOptions(devices, stored).map((c) => [c.value, c.label])).toEqual(choices);
  });
});

const status = (state: "unknown" | "up_to_date" | "available" | "error", extra: { version?: string; error?: string } = {}) => ({
  state,
  current_version: "0.1.0",
  version: extra.version ?? null,
  notes: null,
  error: extra.error ?? null,
});

describe("update texts", () => {
  it.each<[string, Parameters<typeof updateStatusText>[0], Parameters<typeof updateStatusText>[1], string]>([
    ["checking wins", "checking", status("available", { version: "0.2.0" }), "Проверяю…"],
    ["available", null, status("available", { version: "0.2.0" }), "Доступна версия 0.2.0"],
    ["available while installing", "installing", status("available", { version: "0.2.0" }), "Доступна версия 0.2.0"],
    ["up to date", null, status("up_to_date"), "Установлена последняя версия"],
    ["error with text", null, status("error", { error: "Сервер обновлений недоступен" }), "Сервер обновлений недоступен"],
    ["error without text", null, status("error"), "Не удалось проверить обновления"],
    ["unknown", null, status("unknown"), "Ещё не проверялось"],
    ["nothing loaded", null, null, "Ещё не проверялось"],
  ])("%s", (_, busy, s, text) => {
    expect(updateStatusText(busy, s)).toBe(text);
  });

  it.each<[Parameters<typeof downloadProgressText>[0], string]>([
    [null, "Подготовка…"],
    [{ downloaded: 12.5 * 1048576, total: null }, "12.5 МБ"],
    [{ downloaded: 12.5 * 1048576, total: 40 * 1048576 }, "12.5 МБ из 40.0 МБ"],
    [{ downloaded: 0, total: 0 }, "0.0 МБ из 0.0 МБ"],
  ])("progress %o", (progress, text) => {
    expect(downloadProgressText(progress)).toBe(text);
  });

  it("shows the deadline in the local zone with its date and time, and an unreadable one as it came", () => {
    process.env.TZ = "Europe/Moscow";
    const text = deadlineText("2026-01-05T09:30:00Z");
    expect(text).toContain("5 января 2026");
    expect(text).toContain("12:30");
    expect(deadlineText("soon")).toBe("soon");
  });
});

describe("write queue", () => {
  it("starts each task after every earlier one settled, failures included, in order", async () => {
    const queue = createWriteQueue();
    const log: string[] = [];
    let releaseFirst!: () => void;
    const first = queue(
      () =>
        new Promise<string>((resolve) => {
          log.push("first started");
          releaseFirst = () => resolve("first");
        }),
    );
    const second = queue(async () => {
      log.push("second started");
      throw new Error("second failed");
    });
    const third = queue(async () => {
      log.push("third started");
      return "third";
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toEqual(["first started"]);
    releaseFirst();
    expect(await first).toBe("first");
    await expect(second).rejects.toThrow("second failed");
    expect(await third).toBe("third");
    expect(log).toEqual(["first started", "second started", "third started"]);
  });
});
