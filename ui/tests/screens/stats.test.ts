// The Statistics screen over the mock bridge: the figures of both periods,
// the typing speed with the reload after its save, and the reset.
import { afterEach, describe, expect, it } from "vitest";

import { openTab, rowError, shown, texts, writes, type AppOptions, type AppSession } from "../kit/app";
import { summary } from "../kit/fixtures";
import { refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function screen(options: AppOptions = {}) {
  const s = (session = await openTab("stats", options));
  await s.page.waitForSelector("#setting-typing_wpm");
  return s;
}

/** Each card's [label, [title, value]...]. */
const figures = (s: AppSession) =>
  s.page.$$eval(".group", (all) =>
    all
      .filter((g) => g.querySelector(".group-label"))
      .map((g) => [
        g.querySelector(".group-label")!.textContent,
        [...g.querySelectorAll(".row")].map((r) => [r.querySelector(".row-title")!.textContent, r.querySelector(".hotkey-chip")!.textContent]),
      ]),
  );
const some = summary(
  { words: 12345, count: 1234, dictation_seconds: 3725, saved_seconds: 125, dictation_wpm: 130, speedup: 2.5 },
  {},
);

describe("figures", () => {
  it("shows every figure of the all-time card and — for an empty today", async () => {
    const s = await screen({ answers: { get_stats: some } });
    await expect.poll(() => figures(s)).toEqual([
      [
        "За всё время",
        [
          ["Слов продиктовано", "12\u00a0345"],
          ["Диктовок", "1234"],
          ["Время диктовки", "1 ч 02 мин"],
          ["Сэкономлено времени", "2 мин"],
          ["Скорость диктовки", "130 сл/мин"],
          ["Быстрее печати", "в 2.5 раза"],
        ],
      ],
      [
        "Сегодня",
        [
          ["Слов продиктовано", "—"],
          ["Сэкономлено времени", "—"],
        ],
      ],
    ]);
  });

  it("resets only after OK, then shows — everywhere; a refusal shows until a later success", async () => {
    const s = await screen({ answers: { get_stats: some, reset_stats: null } });
    await expect.poll(() => s.page.textContent(".hotkey-chip")).toBe("12\u00a0345");
    s.dialogAnswer.accept = false;
    await s.page.click("button:text-is('Сбросить')");
    expect(s.dialogs).toEqual([{ type: "confirm", message: "Сбросить всю статистику?" }]);
    expect(s.bridge.callsOf("reset_stats")).toEqual([]);
    expect(s.bridge.callsOf("get_stats")).toHaveLength(1);

    s.dialogAnswer.accept = true;
    s.bridge.on("reset_stats", refuse("История недоступна"));
    await s.page.click("button:text-is('Сбросить')");
    await expect.poll(() => texts(s, ".field-error")).toEqual(["История недоступна"]);
    await expect.poll(() => s.bridge.callsOf("get_stats").length).toBe(2);
    s.bridge.on("reset_stats", null).on("get_stats", summary());
    await s.page.click("button:text-is('Сбросить')");
    await expect.poll(() => texts(s, ".field-error")).toEqual([]);
    await expect.poll(() => texts(s, ".hotkey-chip")).toEqual(Array(8).fill("—"));
  });
});

describe("typing speed", () => {
  it("stores 250 as 200 and 5 as 10, reloading the figures after each save, refused or not", async () => {
    const s = await screen();
    const leave = async (text: string) => {
      await s.page.fill("#setting-typing_wpm", text);
      await s.page.click(".page-title");
    };
    expect(await s.page.getAttribute("#setting-typing_wpm", "step")).toBe("5");
    await leave("250");
    await expect.poll(() => shown(s, "setting-typing_wpm")).toBe("200");
    await expect.poll(() => s.bridge.callsOf("get_stats").length).toBe(2);
    await leave("5");
    await expect.poll(() => shown(s, "setting-typing_wpm")).toBe("10");
    await expect.poll(() => s.bridge.callsOf("get_stats").length).toBe(3);
    // Unchanged: nothing sent.
    await leave("10");
    s.bridge.on("update_setting", refuse("Не удалось сохранить настройки"));
    await leave("60");
    await expect.poll(() => rowError(s, "setting-typing_wpm")).toBe("Не удалось сохранить настройки");
    await expect.poll(() => s.bridge.callsOf("get_stats").length).toBe(4);
    expect(writes(s)).toEqual([
      { key: "typing_wpm", valueJson: "250" },
      { key: "typing_wpm", valueJson: "5" },
      { key: "typing_wpm", valueJson: "60" },
    ]);
  });
});
