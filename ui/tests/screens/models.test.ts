// The Models screen over the mock bridge: the rows per status, the filter
// and the groups, the progress and state events, actions with their errors
// and refreshes, the engine card and the in-place delete.
import { afterEach, describe, expect, it } from "vitest";

import type { ModelInfo } from "../../src/bindings";
import { openTab, texts, type AppOptions, type AppSession } from "../kit/app";
import { model, modelsOfEveryStatus } from "../kit/fixtures";
import { fail, refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function screen(models: ModelInfo[] | unknown, options: AppOptions = {}) {
  const s = (session = await openTab("models", { ...options, answers: { get_models: models, ...options.answers } }));
  if (Array.isArray(models) && models.length > 0) await s.page.waitForSelector("li[aria-label^='Модель ']");
  return s;
}

/** Each row as [name, badge class, badge text, buttons, alert]. */
const rows = (s: AppSession) =>
  s.page.$$eval("li[aria-label^='Модель ']", (all) =>
    all.map((li) => {
      const badge = li.querySelector(".status-badge")!;
      return [
        li.querySelector(".row-title")!.textContent,
        badge.className.replace("status-badge status-badge--", ""),
        badge.textContent,
        [...li.querySelectorAll("button:not(.info-tip-btn)")].map((b) => b.textContent),
        li.querySelector(".row-error")?.textContent ?? null,
      ];
    }),
  );
const groups = (s: AppSession) =>
  s.page.$$eval(".group", (all) =>
    all
      .filter((g) => g.querySelector("li[aria-label^='Модель ']"))
      .map((g) => [g.querySelector(".group-label")!.textContent, [...g.querySelectorAll(".row-title")].map((t) => t.textContent)]),
  );
const row = (name: string) => `li[aria-label='Модель ${name}']`;
const engineText = (s: AppSession) => s.page.textContent("[role=status]");

describe("rows and groups", () => {
  it("shows each status with its badge, its actions and the failure's alert, in three groups", async () => {
    const s = await screen(modelsOfEveryStatus, { settings: { selected_language: "ru" } });
    await expect.poll(() => groups(s).then((g) => g.length)).toBe(3);
    expect(await rows(s)).toEqual([
      ["Parakeet", "ok", "Активна", ["Удалить"], null],
      ["Moonshine", "none", "Установлена", ["Выбрать", "Удалить"], null],
      ["Whisper", "none", "Скачивание 20%", ["Отмена"], null],
      ["Checking", "none", "Проверка файла…", [], null],
      ["Gone", "error", "Файл не найден", ["Скачать снова"], null],
      ["mine", "none", "Установлена", ["Выбрать", "Удалить"], null],
      ["Broken", "error", "Ошибка", ["Повторить"], "Контрольная сумма не совпала"],
      ["Partial", "none", "Скачано 37%", ["Продолжить и выбрать", "Только скачать"], null],
      ["German", "none", "Не скачана", ["Скачать и выбрать", "Только скачать"], null],
    ]);
    expect(await groups(s)).toEqual([
      ["Установленные", ["Parakeet", "Moonshine", "Whisper", "Checking", "Gone", "mine"]],
      ["Подходят для вашего языка", ["Broken", "Partial"]],
      ["Не поддерживают выбранный язык", ["German"]],
    ]);
    expect(await s.page.textContent(".group:has(li[aria-label='Модель German']) .row-note")).toBe(
      "Эти модели не заявляют поддержку выбранного языка распознавания.",
    );
    // The custom file: only its size, no capability badge.
    expect(await s.page.textContent(row("mine") + " .meta-line")).toBe("42 МБ");
    expect(await s.page.$$eval(row("Parakeet") + " .cap-badge", (b) => b.map((e) => e.getAttribute("aria-label")))).toEqual([
      "Потоковое распознавание: текст появляется во время речи",
    ]);
    expect(await s.page.getAttribute(row("Parakeet") + " button:has-text('Удалить')", "aria-label")).toBe("Удалить: Parakeet");
    expect(s.consoleErrors).toEqual([]);
  });

  it("filters by every wanted capability and says so when nothing passes; an empty list shows nothing", async () => {
    const s = await screen(modelsOfEveryStatus);
    const filter = (label: string) => s.page.click(`.cap-filter:has-text('${label}')`);
    expect(await texts(s, "[aria-label='Фильтр моделей'] .cap-filter")).toEqual([" Потоковое", " Перевод", " Автоязык"]);
    await filter("Потоковое");
    expect(await s.page.getAttribute(".cap-filter:has-text('Потоковое')", "aria-pressed")).toBe("true");
    await expect.poll(() => groups(s)).toEqual([["Установленные", ["Parakeet"]]]);
    await filter("Перевод");
    await expect.poll(() => groups(s)).toEqual([]);
    expect(await texts(s, ".empty-state")).toEqual(["Нет моделей со всеми выбранными параметрами."]);
    await filter("Потоковое");
    await expect.poll(() => groups(s)).toEqual([["Подходят для вашего языка", ["Broken"]]]);

    s.bridge.on("get_models", []);
    await s.page.click("text=Пересканировать");
    await expect.poll(() => groups(s)).toEqual([]);
    expect(await texts(s, ".empty-state")).toEqual(["Нет моделей со всеми выбранными параметрами."]);
    await filter("Перевод");
    await expect.poll(() => texts(s, ".empty-state")).toEqual([]);
    expect(await s.page.$$(".group-label")).toHaveLength(1); // only the engine card's
  });
});

describe("events and actions", () => {
  const downloading = model({ id: "w", name: "Whisper", status: "downloading", size_bytes: 1000, downloaded_bytes: 250 });
  const progress = (percentage: number, bytes_per_sec: number | null) => ({
    model_id: "w",
    downloaded: 0,
    total: 1000,
    percentage,
    bytes_per_sec,
  });
  const bar = (s: AppSession) =>
    s.page.$eval(row("Whisper") + " [role=progressbar]", (b) => [b.getAttribute("aria-valuenow"), (b.firstElementChild as HTMLElement).style.width]);
  const badge = (s: AppSession) => s.page.textContent(row("Whisper") + " .status-badge");
  const speed = (s: AppSession) => s.page.$$eval(row("Whisper") + " .list-row-side > .meta-line", (m) => m.map((e) => e.textContent));

  it("shows the progress entry until a terminal state event; verifying keeps it", async () => {
    const s = await screen([downloading]);
    expect(await badge(s)).toBe("Скачивание 25%");
    expect(await s.page.getAttribute(row("Whisper") + " [role=progressbar]", "aria-label")).toBe("Скачивание: Whisper");
    await s.bridge.emit("model-download-progress-event", progress(99.6, 0));
    await expect.poll(() => badge(s)).toBe("Скачивание 100%");
    expect(await bar(s)).toEqual(["100", "100%"]);
    expect(await speed(s)).toEqual([]);
    await s.bridge.emit("model-download-progress-event", progress(40, 2_500_000));
    await expect.poll(() => speed(s)).toEqual(["2.5 МБ/с"]);
    const refreshes = s.bridge.callsOf("get_models").length;
    await s.bridge.emit("model-state-event", { model_id: "w", kind: "verifying", error: null });
    await expect.poll(() => s.bridge.callsOf("get_models").length).toBe(refreshes + 1);
    expect(await badge(s)).toBe("Скачивание 40%");
    await s.bridge.emit("model-state-event", { model_id: "w", kind: "cancelled", error: null });
    await expect.poll(() => badge(s)).toBe("Скачивание 25%");
  });

  it("refreshes on window focus and after every action, and shows an action's error until the next success", async () => {
    const s = await screen([model({ id: "r", name: "Remote" })]);
    // The Settings screen, open first, asked once too.
    const base = s.bridge.callsOf("get_models").length;
    const refreshes = () => s.bridge.callsOf("get_models").length - base;
    await s.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(refreshes).toBe(1);

    s.bridge.on("download_model", refuse("Модель уже скачивается"));
    await s.page.click("text=Только скачать");
    await expect.poll(() => texts(s, ".field-error")).toEqual(["Модель уже скачивается"]);
    await expect.poll(refreshes).toBe(2);
    // A failing refresh does not hide the action error.
    s.bridge.on("get_models", refuse("Менеджер моделей недоступен"));
    s.bridge.on("download_and_select_model", fail("the IPC bridge is not available"));
    await s.page.click("text=Скачать и выбрать");
    await expect.poll(() => texts(s, ".field-error")).toEqual(["the IPC bridge is not available"]);
    s.bridge.on("open_models_folder", null);
    await s.page.click("text=Открыть папку моделей");
    // The action succeeded; the list error shows now and the old list stays.
    await expect.poll(() => texts(s, ".field-error")).toEqual(["Менеджер моделей недоступен"]);
    expect(await texts(s, ".row-title")).toEqual(["Модель не выбрана", "Remote"]);
    expect(s.bridge.callsOf("download_model")).toEqual([{ modelId: "r" }]);
    expect(s.bridge.callsOf("download_and_select_model")).toEqual([{ modelId: "r" }]);
    expect(refreshes()).toBe(4);
  });

  it("turns Удалить into the confirmation; only its first button sends delete_model", async () => {
    const s = await screen([model({ id: "x", name: "Xenon", status: "ready" })], { answers: { delete_model: null } });
    await s.page.click("button[aria-label='Удалить: Xenon']");
    expect((await rows(s))[0][3]).toEqual(["Выбрать", "Удалить Xenon?", "Не удалять"]);
    await s.page.click("text=Не удалять");
    expect((await rows(s))[0][3]).toEqual(["Выбрать", "Удалить"]);
    expect(s.bridge.callsOf("delete_model")).toEqual([]);
    await s.page.click("button[aria-label='Удалить: Xenon']");
    await s.page.click("text=Удалить Xenon?");
    await expect.poll(() => s.bridge.callsOf("delete_model")).toEqual([{ modelId: "x" }]);
    expect((await rows(s))[0][3]).toEqual(["Выбрать", "Удалить"]);
  });
});

describe("engine card", () => {
  const list = [model({ id: "a", name: "Альфа", status: "ready", is_selected: true })];
  const unload = (s: AppSession) => s.page.isDisabled("text=Выгрузить модель");

  it("shows each state's text, allows unloading only while loaded, and lets the engine error win", async () => {
    const s = await screen(list, { answers: { get_engine_status: { state: "loaded", model_id: "a", error: null } } });
    await expect.poll(() => engineText(s)).toBe("Модель загружена: Альфа");
    expect(await unload(s)).toBe(false);
    s.bridge.on("unload_engine", refuse("Движок недоступен"));
    await s.page.click("text=Выгрузить модель");
    await expect.poll(() => texts(s, ".card .row .row-error")).toEqual(["Движок недоступен"]);

    for (const [state, text] of [
      ["loading", "Загрузка модели Альфа…"],
      ["transcribing", "Распознавание: Альфа"],
      ["unloaded", "Активная модель: Альфа (загрузится при записи)"],
    ]) {
      await s.bridge.emit("engine-status", { state, model_id: "a", error: null });
      await expect.poll(() => engineText(s)).toBe(text);
      expect(await unload(s)).toBe(true);
    }
    await s.bridge.emit("engine-status", { state: "failed", model_id: "a", error: "Файл модели повреждён" });
    await expect.poll(() => engineText(s)).toBe("Не удалось загрузить модель");
    expect(await texts(s, ".card .row .row-error")).toEqual(["Файл модели повреждён"]);
  });

  it("shows the last result line and text, (пусто) for an empty one, and a failure's text", async () => {
    const s = await screen(list);
    expect(await s.page.$(".engine-text")).toBeNull();
    await s.bridge.emit("transcription-event", { ok: true, text: "Первая строка\nвторая", language: "ru", audio_seconds: 3.04, elapsed_ms: 1260, error: null });
    await expect.poll(() => s.page.textContent(".card .row-desc")).toBe("3.0 с аудио распознано за 1.3 с");
    expect(await s.page.textContent("[aria-label='Последний результат']")).toBe("Первая строка\nвторая");
    await s.bridge.emit("transcription-event", { ok: true, text: "", language: null, audio_seconds: 1, elapsed_ms: 100, error: null });
    await expect.poll(() => s.page.textContent("[aria-label='Последний результат']")).toBe("(пусто)");
    await s.bridge.emit("transcription-event", { ok: false, text: "", language: null, audio_seconds: 0, elapsed_ms: 0, error: null });
    await expect.poll(() => s.page.textContent(".card .row-desc")).toBe("Не удалось распознать запись.");
    expect(await s.page.$("[aria-label='Последний результат']")).toBeNull();
  });
});
