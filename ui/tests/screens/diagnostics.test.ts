// The Diagnostics screen over the mock bridge: only the title before the
// first report, the unsequenced 2000 ms poll under the fake clock, the
// values, and the copied report with its mark.
import { afterEach, describe, expect, it } from "vitest";

import { diagnosticsReportText } from "../../src/screens/diagnostics/report";
import { openApp, texts, type AppSession } from "../kit/app";
import { report } from "../kit/fixtures";
import { Deferred } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

/** The page with its clock paused, then the tab; every get_diagnostics waits for the test. */
async function polled() {
  const s = (session = await openApp());
  const asked: Deferred[] = [];
  s.bridge.on("get_diagnostics", () => {
    const d = new Deferred();
    asked.push(d);
    return d.take();
  });
  const now = await s.page.evaluate(() => Date.now());
  await s.page.clock.pauseAt(new Date(now + 1000));
  await s.page.click("#tab-diagnostics");
  await expect.poll(() => asked.length).toBe(1);
  return { s, asked };
}

const values = (s: AppSession) =>
  s.page.$$eval(".row", (rows) => rows.map((r) => [r.querySelector(".row-title")!.textContent, r.querySelector(".diag-value")!.textContent]));

describe("polling", () => {
  it("shows only the title before the first report, asks every 2000 ms without waiting, and keeps the last report on a failure", async () => {
    const { s, asked } = await polled();
    expect(await s.page.textContent(".panel")).toBe("Диагностика");
    await s.page.clock.runFor(2000);
    await expect.poll(() => asked.length).toBe(2);
    await s.page.clock.runFor(2000);
    await expect.poll(() => asked.length).toBe(3);
    asked[1].resolve(report({ engine_state: "loaded", loaded_model: "parakeet" }));
    await expect.poll(() => s.page.$$eval(".diag-value", (v) => v[1]?.textContent)).toBe("загружена");
    // An older answer arriving later still replaces the report.
    asked[0].resolve(report({ engine_state: "unknown" }));
    await expect.poll(() => s.page.$$eval(".diag-value", (v) => v[1]?.textContent)).toBe("unknown");
    asked[2].fail("the IPC bridge is not available");
    await s.page.clock.runFor(2000);
    await expect.poll(() => asked.length).toBe(4);
    expect(await s.page.$$eval(".diag-value", (v) => v[1]?.textContent)).toBe("unknown");
    expect(await s.page.textContent(".page-desc")).toBe("Состояние распознавания и памяти. Отчёт не содержит продиктованного текста и аудио.");
  });

  it("stops asking when the tab is left", async () => {
    const { s, asked } = await polled();
    await s.page.click("#tab-stats");
    await s.page.clock.runFor(6000);
    await s.bridge.settle();
    expect(asked).toHaveLength(1);
  });
});

describe("values and copy", () => {
  const withErrors = report({
    compute_device: "vulkan:0000:03:00.0",
    errors: [
      { seconds_ago: 2.6, source: "вставка", message: "Окно не найдено" },
      { seconds_ago: 61.2, source: "запись", message: "Микрофон занят" },
    ],
  });

  it("shows the absent values, the memory texts and the errors", async () => {
    const s = (session = await openApp({ answers: { get_diagnostics: withErrors } }));
    await s.page.click("#tab-diagnostics");
    await s.page.waitForSelector(".diag-value");
    expect(await values(s)).toEqual([
      ["Выбранная модель", "—"],
      ["Состояние", "не загружена"],
      ["Загружена", "нет"],
      ["Архитектура", "—"],
      ["Бэкенд", "—"],
      ["Устройство", "—"],
      ["Выбор устройства", "vulkan:0000:03:00.0"],
      ["Политика выгрузки", "Min5"],
      ["Приложение", "211 МБ"],
      ["Воркер распознавания", "процесса нет"],
      ["Версия", "0.1.0, linux x86_64"],
      ["Микрофон", "default"],
      ["Горячие клавиши", "работают"],
    ]);
    expect(await texts(s, ".group-label")).toEqual(["Распознавание", "Память", "Система", "Последние ошибки"]);
    expect(await texts(s, ".list-row-text")).toEqual(["Окно не найдено", "Микрофон занят"]);
    expect(await texts(s, ".list-row-sub")).toEqual(["3 с назад · вставка", "61 с назад · запись"]);
  });

  it("copies the report of the values shown; the mark ends 2000 ms after the earliest pending click", async () => {
    const s = (session = await openApp({ answers: { get_diagnostics: withErrors } }));
    const now = await s.page.evaluate(() => Date.now());
    await s.page.clock.pauseAt(new Date(now + 1000));
    await s.page.click("#tab-diagnostics");
    const button = ".toolbar button";
    await s.page.waitForSelector(button);
    await s.page.click(button);
    await expect.poll(() => s.page.textContent(button)).toBe("Скопировано");
    const copied = await s.page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toBe(diagnosticsReportText(withErrors));
    const onScreen = (await values(s)).find(([title]) => title === "Выбор устройства")![1];
    expect(copied.split("\n")).toContain("Выбор устройства: " + onScreen);

    await s.page.clock.runFor(1500);
    await s.page.click(button);
    await s.page.clock.runFor(600);
    await expect.poll(() => s.page.textContent(button)).toBe("Скопировать отчёт");
    expect(await s.page.$("text=Ошибок нет.")).toBeNull();
  });

  it("shows Ошибок нет. and leaves the button unmarked when the clipboard refuses", async () => {
    const s = (session = await openApp());
    await s.context.clearPermissions();
    await s.page.click("#tab-diagnostics");
    await s.page.waitForSelector("text=Ошибок нет.");
    await s.page.evaluate(() => {
      const w = window as unknown as { copies: number };
      w.copies = 0;
      Object.defineProperty(navigator.clipboard, "writeText", {
        value: () => {
          w.copies++;
          return Promise.reject(new Error("denied"));
        },
      });
    });
    await s.page.click(".toolbar button");
    await expect.poll(() => s.page.evaluate(() => (window as unknown as { copies: number }).copies)).toBe(1);
    await s.bridge.settle();
    expect(await s.page.textContent(".toolbar button")).toBe("Скопировать отчёт");
  });
});
