// The three word-list screens over the mock bridge: validation per list,
// editing and deleting by position, the two additions the store would drop,
// refused saves, field limits and Enter.
import { afterEach, describe, expect, it } from "vitest";

import type { Settings } from "../../src/bindings";
import { openTab, texts, writes, type AppSession } from "../kit/app";
import { refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function screen(tab: string, settings: Partial<Settings> = {}) {
  const s = (session = await openTab(tab, { settings }));
  await s.page.waitForSelector(".card");
  return s;
}

const errorLine = (s: AppSession) => s.page.textContent("p.field-error[aria-live=polite]");
const rowTitles = (s: AppSession) => texts(s, ".list-row-text");
async function submit(s: AppSession, fields: Record<string, string>) {
  for (const [name, value] of Object.entries(fields)) await s.page.fill("#list-" + name, value);
  await s.page.click("form button[type=submit]");
}

describe("validation", () => {
  it.each<[string, Partial<Settings>, Record<string, string>, string]>([
    ["dictionary", {}, { word: "  " }, "Введите слово или фразу."],
    ["dictionary", { custom_words: ["кот"] }, { word: " Кот " }, "Это слово уже есть в словаре."],
    ["replacements", {}, { from: "", to: "x" }, "Укажите, что заменять."],
    ["replacements", {}, { from: "GPT", to: "gpt" }, "«Откуда» и «Куда» совпадают."],
    ["replacements", { replacements: [{ from: "клод", to: "Claude" }] }, { from: "Клод", to: "C" }, "Правило для этой фразы уже есть."],
    ["snippets", {}, { trigger: "подпись", text: " \n " }, "Введите текст шаблона."],
    ["snippets", {}, { trigger: "", text: "" }, "Введите фразу-триггер."],
    // Differs only in the inner run, which the store would collapse.
    ["snippets", { snippets: [{ trigger: "моя подпись", text: "С уважением" }] }, { trigger: "моя  подпись", text: "x" }, "Шаблон с такой фразой уже есть."],
  ])("%s refuses %j", async (tab, settings, fields, message) => {
    const s = await screen(tab, settings);
    await submit(s, fields);
    await expect.poll(() => errorLine(s)).toBe(message);
    expect(writes(s)).toEqual([]);
    // The form keeps what was typed.
    for (const [name, value] of Object.entries(fields)) expect(await s.page.inputValue("#list-" + name)).toBe(value);
  });

  it("stores trimmed entries, an empty Куда included, and resets the form", async () => {
    const s = await screen("replacements");
    await submit(s, { from: "  лишнее ", to: "" });
    await expect.poll(() => rowTitles(s)).toEqual(["лишнее → "]);
    expect(writes(s)).toEqual([{ key: "replacements", valueJson: '[{"from":"лишнее","to":""}]' }]);
    expect(await s.page.inputValue("#list-from")).toBe("");
    expect(await s.page.getAttribute("button[aria-label^='Редактировать']", "aria-label")).toBe("Редактировать правило «лишнее → »");
  });
});

describe("editing by position", () => {
  const words = ["a", "b", "c", "d"];

  it("saves an unchanged item as the unchanged list", async () => {
    const s = await screen("dictionary", { custom_words: words });
    await s.page.click("button[aria-label='Редактировать «b»']");
    expect(await s.page.inputValue("#list-word")).toBe("b");
    expect(await s.page.textContent("form button[type=submit]")).toBe("Сохранить изменения");
    await s.page.click("form button[type=submit]");
    await expect.poll(() => writes(s)).toEqual([{ key: "custom_words", valueJson: '["a","b","c","d"]' }]);
    await expect.poll(() => s.page.textContent("form button[type=submit]")).toBe("Добавить");
  });

  it("keeps the edited item when an earlier one is deleted, and resets when the edited one is", async () => {
    const s = await screen("dictionary", { custom_words: words });
    await s.page.click("button[aria-label='Редактировать «c»']");
    await s.page.click("button[aria-label='Удалить «a»']");
    await expect.poll(() => rowTitles(s)).toEqual(["b", "c", "d"]);
    expect(await s.page.inputValue("#list-word")).toBe("c");
    await s.page.fill("#list-word", "C2");
    await s.page.click("form button[type=submit]");
    await expect.poll(() => rowTitles(s)).toEqual(["b", "C2", "d"]);

    await s.page.click("button[aria-label='Редактировать «d»']");
    await s.page.click("button[aria-label='Удалить «d»']");
    await expect.poll(() => rowTitles(s)).toEqual(["b", "C2"]);
    expect(await s.page.inputValue("#list-word")).toBe("");
    expect(await s.page.textContent("form button[type=submit]")).toBe("Добавить");
    expect(await s.page.$("text=Отмена")).toBeNull();
  });

  it("keeps the form after a refused save and shows the refusal", async () => {
    const s = await screen("snippets", { snippets: [{ trigger: "подпись", text: "С уважением" }] });
    await s.page.click("button[aria-label='Редактировать шаблон «подпись»']");
    s.bridge.on("update_setting", refuse("Не удалось сохранить настройки: диск заполнен"));
    await s.page.fill("#list-text", "Новый текст");
    await s.page.click("form button[type=submit]");
    await expect.poll(() => errorLine(s)).toBe("Не удалось сохранить настройки: диск заполнен");
    expect(await s.page.inputValue("#list-text")).toBe("Новый текст");
    expect(await s.page.textContent("form button[type=submit]")).toBe("Сохранить изменения");
    expect(await texts(s, ".list-row-sub")).toEqual(["С уважением"]);
  });
});

describe("limits", () => {
  it("refuses a 501st entry before sending it, while editing a full list still saves", async () => {
    const full = Array.from({ length: 500 }, (_, i) => "слово" + i);
    const s = await screen("dictionary", { custom_words: full });
    await submit(s, { word: "новое" });
    await expect.poll(() => errorLine(s)).toBe("В списке уже 500 записей — больше сохранить нельзя.");
    expect(writes(s)).toEqual([]);
    await s.page.click("button[aria-label='Редактировать «слово0»']");
    await s.page.fill("#list-word", "новое");
    await s.page.click("form button[type=submit]");
    await expect.poll(() => writes(s).length).toBe(1);
    expect(JSON.parse(String(writes(s)[0].valueJson))[0]).toBe("новое");
  });

  it("accepts 5000 characters of snippet text and not the 5001st; Enter submits only from a single-line field", async () => {
    const s = await screen("snippets");
    await s.page.fill("#list-text", "я".repeat(5000));
    await s.page.focus("#list-text");
    await s.page.keyboard.press("End");
    await s.page.keyboard.type("ю");
    expect((await s.page.inputValue("#list-text")).length).toBe(5000);
    expect(await s.page.getAttribute("#list-trigger", "maxlength")).toBe("60");

    await s.page.fill("#list-text", "строка");
    await s.page.focus("#list-text");
    await s.page.keyboard.press("Enter");
    expect(await s.page.inputValue("#list-text")).toBe("строка\n");
    expect(writes(s)).toEqual([]);
    await s.page.fill("#list-trigger", "подпись");
    await s.page.focus("#list-trigger");
    await s.page.keyboard.press("Enter");
    await expect.poll(() => writes(s)).toEqual([{ key: "snippets", valueJson: '[{"trigger":"подпись","text":"строка"}]' }]);
    await expect.poll(() => texts(s, ".list-row-sub")).toEqual(["строка"]);
  });

  it("shows the title and the load failure without the form", async () => {
    const s = (session = await openTab("replacements", { answers: { get_settings: refuse("poisoned lock: another task failed inside") } }));
    await s.page.waitForSelector(".field-error");
    expect(await s.page.textContent(".panel")).toBe("ЗаменыНе удалось загрузить данные.");
  });
});
