// The Settings screen over the mock bridge: the rows fed by the model, the
// microphone and the compute-device lists.
import { afterEach, describe, expect, it } from "vitest";

import type { ModelInfo } from "../../src/bindings";
import { openApp, options, rowError, rowNote, settingsReady, shown, writes, type AppOptions, type AppSession } from "../kit/app";
import { fail, refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function screen(options: AppOptions = {}) {
  const s = (session = await openApp(options));
  await settingsReady(s);
  return s;
}

const model = (languages: string[], caps: Partial<ModelInfo["capabilities"]> = {}): ModelInfo => ({
  id: "whisper-small",
  name: "Whisper Small",
  description: "",
  family: "whisper",
  parameters: "244M",
  license: "MIT",
  languages,
  capabilities: { streaming: false, translate: false, language_detection: true, timestamps: true, ...caps },
  quant: "Q8_0",
  size_bytes: 1,
  downloaded_bytes: 1,
  status: "ready",
  error: null,
  is_custom: false,
  is_selected: true,
});


describe("language and translation", () => {
  it("offers only automatic detection without a model, with its note, and keeps translation off and disabled", async () => {
    const s = await screen({ settings: { translate_to_english: true } });
    expect(await options(s, "setting-selected_language")).toEqual([["auto", "Автоопределение"]]);
    expect(await rowNote(s, "setting-selected_language")).toBe("Выберите модель во вкладке «Модели».");
    expect(await s.page.isDisabled("#setting-selected_language")).toBe(false);
    expect(await s.page.getAttribute("#setting-translate_to_english", "aria-checked")).toBe("false");
    expect(await s.page.isDisabled("#setting-translate_to_english")).toBe(true);
    expect(await rowNote(s, "setting-translate_to_english")).toBe("Недоступно: выбранная модель не умеет переводить.");
  });

  it("lists the model's languages sorted in Russian order, and shows auto for a stored language it lacks", async () => {
    const s = await screen({
      settings: { selected_language: "fr", translate_to_english: true },
      answers: { get_models: [model(["ru", "en-US", "de", "en_GB", "uk"], { translate: true })] },
    });
    await expect.poll(() => options(s, "setting-selected_language")).toEqual([
      ["auto", "Автоопределение"],
      ["en", "Английский"],
      ["de", "Немецкий"],
      ["ru", "Русский"],
      ["uk", "Украинский"],
    ]);
    expect(await shown(s, "setting-selected_language")).toBe("auto");
    expect(await rowNote(s, "setting-selected_language")).toBeNull();
    expect(await s.page.getAttribute("#setting-translate_to_english", "aria-checked")).toBe("true");
    expect(await s.page.isDisabled("#setting-translate_to_english")).toBe(false);
    await s.page.selectOption("#setting-selected_language", "de");
    await expect.poll(() => shown(s, "setting-selected_language")).toBe("de");
    expect(writes(s)).toEqual([{ key: "selected_language", valueJson: '"de"' }]);
  });
});

describe("microphones", () => {
  const mics = [
    { id: "mic-a", name: "Гарнитура", is_default: true, channels: 1 },
    { id: "mic-b", name: "Студийный", is_default: false, channels: 2 },
    { id: "mic-c", name: "Без данных", is_default: false, channels: null },
  ];
  const dropdown = "#setting-selected_microphone";

  it("shows a stored microphone no longer listed as the system default with its note; choosing that writes nothing", async () => {
    const s = await screen({ settings: { selected_microphone: "gone" }, answers: { list_microphones: mics } });
    await expect.poll(() => s.page.textContent(dropdown)).toBe("Системный по умолчанию");
    expect(await rowNote(s, "setting-selected_microphone")).toBe("Выбранный микрофон не найден — используется системный.");
    expect(await s.page.isDisabled(dropdown)).toBe(false);
    await s.page.click(dropdown);
    await s.page.click('.dropdown-option:text-is("Системный по умолчанию")');
    await s.page.waitForSelector(".dropdown-list", { state: "detached" });
    await s.bridge.settle();
    expect(writes(s)).toEqual([]);
  });

  it("writes a chosen microphone and then clears the channel", async () => {
    const s = await screen({ settings: { selected_channel: 1 }, answers: { list_microphones: mics } });
    await expect.poll(() => s.page.$$eval(".dropdown-btn", (b) => b.length)).toBe(2);
    await s.page.click(dropdown);
    expect(await s.page.$$eval(".dropdown-option", (o) => o.map((e) => e.textContent))).toEqual([
      "Системный по умолчанию",
      "Гарнитура",
      "Студийный",
      "Без данных",
    ]);
    await s.page.click('.dropdown-option:text-is("Студийный")');
    await expect.poll(() => writes(s).length).toBe(2);
    expect(writes(s)).toEqual([
      { key: "selected_microphone", valueJson: '"mic-b"' },
      { key: "selected_channel", valueJson: "null" },
    ]);
    await expect.poll(() => s.page.textContent(dropdown)).toBe("Студийный");
  });

  it.each<[string, string, [string, string][] | null]>([
    ["the default microphone with one channel", "default", null],
    ["a microphone that reports no channels", "mic-c", null],
    ["a microphone with two channels", "mic-b", [["", "Усреднять все каналы"], ["0", "Канал 1"], ["1", "Канал 2"]]],
  ])("channel row for %s", async (_, stored, expected) => {
    const s = await screen({ settings: { selected_microphone: stored }, answers: { list_microphones: mics } });
    await expect.poll(() => s.bridge.callsOf("list_microphones").length).toBe(1);
    await s.bridge.settle();
    if (expected === null) {
      expect(await s.page.$("#setting-selected_channel")).toBeNull();
      return;
    }
    expect(await options(s, "setting-selected_channel")).toEqual(expected);
    await s.page.selectOption("#setting-selected_channel", "1");
    await expect.poll(() => shown(s, "setting-selected_channel")).toBe("1");
    await s.page.selectOption("#setting-selected_channel", "");
    await expect.poll(() => writes(s).length).toBe(2);
    expect(writes(s)).toEqual([
      { key: "selected_channel", valueJson: "1" },
      { key: "selected_channel", valueJson: "null" },
    ]);
  });

  it("shows a failed list in the row, refreshes on the event and on demand, and a success clears it", async () => {
    const s = await screen({ answers: { list_microphones: fail("the IPC bridge is not available") } });
    await expect.poll(() => rowError(s, "setting-selected_microphone")).toBe("Не удалось получить список микрофонов.");
    s.bridge.on("list_microphones", mics);
    await s.bridge.emit("microphones-changed-event", {});
    await expect.poll(() => rowError(s, "setting-selected_microphone")).toBeNull();
    const before = s.bridge.callsOf("list_microphones").length;
    await s.page.click('[aria-label="Обновить список микрофонов"]');
    await expect.poll(() => s.bridge.callsOf("list_microphones").length).toBe(before + 1);
  });
});

describe("compute devices", () => {
  const cpu = { key: "cpu:0", description: "Процессор", kind: "cpu", is_gpu: false, memory_mb: 0 };
  const gpu = { key: "vulkan:0000:03:00.0", description: "Radeon RX", kind: "vulkan", is_gpu: true, memory_mb: 8192 };
  const noGpu = "Видеокарта не найдена или эта сборка без поддержки Vulkan: работает процессор.";
  const choices = async (s: AppSession) => {
    await s.page.click("#setting-compute_device");
    const out = await s.page.$$eval(".dropdown-option", (o) => o.map((e) => e.textContent));
    await s.page.keyboard.press("Escape");
    return out;
  };

  it.each<[string, unknown, string, string[], string | null, string | null]>([
    ["without a GPU", [cpu], "auto", ["Авто", "Процессор (CPU)"], noGpu, null],
    ["with a GPU", [cpu, gpu], "auto", ["Авто (видеокарта, если есть)", "Процессор (CPU)", "Radeon RX · 8.0 ГБ"], null, null],
    [
      "with a stored key that is not listed",
      [cpu],
      "vulkan:0000:09:00.0",
      ["Авто", "Процессор (CPU)", "Выбранное устройство недоступно"],
      noGpu,
      null,
    ],
    [
      "when the list fails",
      refuse("Не удалось получить список устройств: worker exited"),
      "cpu",
      ["Авто", "Процессор (CPU)"],
      noGpu,
      "Не удалось получить список устройств.",
    ],
  ])("%s", async (_, list, stored, expected, note, error) => {
    const s = await screen({ settings: { compute_device: stored }, answers: { list_compute_devices: list } });
    await expect.poll(() => rowNote(s, "setting-compute_device")).toBe(note);
    expect(await choices(s)).toEqual(expected);
    expect(await rowError(s, "setting-compute_device")).toBe(error);
  });

  it("offers auto, cpu and the stored key while the list loads, without the note", async () => {
    const s = (session = await openApp({ open: false, settings: { compute_device: "vulkan:0000:03:00.0" } }));
    const list = s.bridge.deferred("list_compute_devices");
    await s.open("/");
    await settingsReady(s);
    await list.asked;
    expect(await rowNote(s, "setting-compute_device")).toBeNull();
    expect(await s.page.textContent("#setting-compute_device")).toBe("Выбранное устройство недоступно");
    expect(await choices(s)).toEqual(["Авто", "Процессор (CPU)", "Выбранное устройство недоступно"]);
    list.resolve([cpu, gpu]);
    await expect.poll(() => s.page.textContent("#setting-compute_device")).toBe("Radeon RX · 8.0 ГБ");
  });
});

