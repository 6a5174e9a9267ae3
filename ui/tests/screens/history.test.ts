// The History screen over the mock bridge: the list and its empty texts,
// clearing with its confirmation, the two settings, the copy mark, the
// refresh on "history-changed-event" and the action errors.
import { afterEach, describe, expect, it } from "vitest";

import type { HistoryEntry } from "../../src/bindings";
import { openTab, rowError, rowNote, shown, texts, writes, type AppOptions, type AppSession } from "../kit/app";
import { entry } from "../kit/fixtures";
import { refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function screen(entries: HistoryEntry[] | unknown, options: AppOptions = {}) {
  const s = (session = await openTab("history", { ...options, answers: { get_history: entries, ...options.answers } }));
  await s.page.waitForSelector("#setting-history_limit");
  await expect.poll(() => s.page.$$eval(".empty-state", (e) => e.map((x) => x.textContent))).not.toEqual(["Загрузка…"]);
  return s;
}

const clearButton = "button:text-is('Очистить')";
const two = [entry({ id: 2, text: "Вторая", pinned: true }), entry({ id: 1, text: "Первая\nстрока", language: null, model: null })];

describe("list", () => {
  it.each<[string, HistoryEntry[]]>([
    ["no entry", []],
    ["only pinned entries", [entry({ pinned: true })]],
  ])("keeps Очистить disabled with %s", async (_, entries) => {
    const s = await screen(entries);
    expect(await s.page.isDisabled(clearButton)).toBe(true);
    if (entries.length === 0) expect(await texts(s, ".empty-state")).toEqual(["Здесь появятся ваши последние диктовки."]);
  });

  it("keeps Загрузка… after a failed first answer and shows the failure", async () => {
    const s = (session = await openTab("history", { answers: { get_history: refuse("История недоступна") } }));
    await expect.poll(() => texts(s, ".field-error")).toEqual(["История недоступна"]);
    expect(await texts(s, ".empty-state")).toEqual(["Загрузка…"]);
    await s.page.waitForSelector(clearButton);
    expect(await s.page.isDisabled(clearButton)).toBe(true);
  });

  it("lists entries as answered with their meta line, text and buttons", async () => {
    const s = await screen(two);
    expect(await texts(s, ".history-text")).toEqual(["Вторая", "Первая\nстрока"]);
    expect(await texts(s, ".history-meta")).toEqual(["14.03.2026, 09:05:03 · 3.0 сек · ru · parakeet", "14.03.2026, 09:05:03 · 3.0 сек"]);
    expect(await texts(s, ".history-row button[aria-pressed]")).toEqual(["Закреплено", "Закрепить"]);
    expect(await s.page.getAttribute(".history-row button[aria-pressed]", "title")).toBe("Закреплённые записи не удаляются автоматически");
    expect(await s.page.getAttribute(".history-row .icon-btn", "aria-label")).toBe("Удалить запись");
  });

  it("clears only after OK, refreshes after pin, delete and clear, and shows a failed action's text", async () => {
    const s = await screen(two, { answers: { clear_history: 1, set_history_pinned: null, delete_history_entry: null } });
    const refreshes = () => s.bridge.callsOf("get_history").length;
    s.dialogAnswer.accept = false;
    await s.page.click(clearButton);
    expect(s.dialogs).toEqual([{ type: "confirm", message: "Удалить все записи, кроме закреплённых?" }]);
    expect(s.bridge.callsOf("clear_history")).toEqual([]);
    s.dialogAnswer.accept = true;
    await s.page.click(clearButton);
    await expect.poll(refreshes).toBe(2);
    expect(s.bridge.callsOf("clear_history")).toEqual([{}]);

    await s.page.click(".history-row:nth-child(2) button[aria-pressed]");
    await expect.poll(refreshes).toBe(3);
    expect(s.bridge.callsOf("set_history_pinned")).toEqual([{ id: 1, pinned: true }]);
    s.bridge.on("delete_history_entry", refuse("Запись не найдена"));
    await s.page.click(".history-row:nth-child(1) .icon-btn");
    await expect.poll(() => texts(s, ".field-error")).toEqual(["Запись не найдена"]);
    expect(refreshes()).toBe(4);
    // The next success clears it.
    await s.page.click(".history-row:nth-child(1) button[aria-pressed]");
    await expect.poll(() => texts(s, ".field-error")).toEqual([]);
  });

  it("refreshes on history-changed-event", async () => {
    const s = await screen([]);
    s.bridge.on("get_history", two);
    await s.bridge.emit("history-changed-event", {});
    await expect.poll(() => texts(s, ".history-text")).toEqual(["Вторая", "Первая\nстрока"]);
  });
});

describe("copy", () => {
  it("marks only the last copied entry, each mark for 1500 ms; a refusal shows its text and marks nothing", async () => {
    const s = await screen(two, { answers: { copy_history_entry: null } });
    const now = await s.page.evaluate(() => Date.now());
    await s.page.clock.pauseAt(new Date(now + 1000));
    const marks = () => texts(s, ".history-row .btn-small:first-child");
    await s.page.click(".history-row:nth-child(1) .btn-small:first-child");
    await expect.poll(marks).toEqual(["Скопировано", "Скопировать"]);
    await s.page.clock.runFor(1000);
    await s.page.click(".history-row:nth-child(2) .btn-small:first-child");
    await expect.poll(marks).toEqual(["Скопировать", "Скопировано"]);
    // The first mark's timer ends without touching the second.
    await s.page.clock.runFor(600);
    expect(await marks()).toEqual(["Скопировать", "Скопировано"]);
    await s.page.clock.runFor(1000);
    await expect.poll(marks).toEqual(["Скопировать", "Скопировать"]);
    expect(s.bridge.callsOf("copy_history_entry")).toEqual([{ id: 2 }, { id: 1 }]);
    expect(s.bridge.callsOf("get_history")).toHaveLength(1);

    s.bridge.on("copy_history_entry", refuse("command copy_history_entry needs `Clipboard`, but no state is managed for it"));
    await s.page.click(".history-row:nth-child(1) .btn-small:first-child");
    await expect.poll(() => texts(s, ".field-error")).toEqual([
      "command copy_history_entry needs `Clipboard`, but no state is managed for it",
    ]);
    expect(await marks()).toEqual(["Скопировать", "Скопировать"]);
  });
});

describe("settings", () => {
  const limit = "#setting-history_limit";
  const leave = (s: AppSession, text: string) => s.page.fill(limit, text).then(() => s.page.click(".page-title"));

  it("stores 2500 as 1000 and shows it, rounds 5.5 to 6, sends nothing for an empty field, and shows a refusal", async () => {
    const s = await screen([]);
    await leave(s, "2500");
    await expect.poll(() => shown(s, "setting-history_limit")).toBe("1000");
    await leave(s, "5.5");
    await expect.poll(() => shown(s, "setting-history_limit")).toBe("6");
    await leave(s, "");
    await leave(s, "6");
    await leave(s, "-1");
    await expect.poll(() => rowError(s, "setting-history_limit")).toBe(
      "Некорректное значение настройки: invalid value: integer `-1`, expected u32",
    );
    expect(await shown(s, "setting-history_limit")).toBe("-1");
    expect(writes(s)).toEqual([
      { key: "history_limit", valueJson: "2500" },
      { key: "history_limit", valueJson: "6" },
      { key: "history_limit", valueJson: "-1" },
    ]);
  });

  it("disables the retention list with its note at 0, and writes a chosen retention", async () => {
    const s = await screen([]);
    const retention = "setting-history_retention";
    expect(await rowNote(s, retention)).toBeNull();
    await s.page.selectOption("#" + retention, "days3");
    await expect.poll(() => writes(s)).toEqual([{ key: "history_retention", valueJson: '"days3"' }]);
    await leave(s, "0");
    await expect.poll(() => rowNote(s, retention)).toBe("Недоступно: история отключена (число записей — 0).");
    expect(await s.page.isDisabled("#" + retention)).toBe(true);
    expect(await shown(s, retention)).toBe("days3");
  });

  it("shows its alert and no settings card when the settings cannot be read", async () => {
    const s = (session = await openTab("history", { answers: { get_settings: refuse("poisoned lock: another task failed inside") } }));
    await s.page.waitForSelector(".field-error");
    expect(await texts(s, ".field-error")).toEqual(["Не удалось загрузить настройки истории."]);
    expect(await s.page.$(limit)).toBeNull();
  });
});
