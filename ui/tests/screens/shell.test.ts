// The shell over the mock bridge: the settings queue and its row errors,
// values the backend adjusts, the tabs and their listener lifetimes.
import { afterEach, describe, expect, it } from "vitest";

import { openApp, rowError, rowNote, settingsReady, type AppSession } from "../kit/app";
import { refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

const checked = (s: AppSession, id: string) => s.page.getAttribute("#" + id, "aria-checked");

describe("settings hook", () => {
  it("starts the second of two quick writes only after the first answer, and shows the second answer", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    const first = s.bridge.deferred("update_setting");
    await s.page.click("#setting-vad_enabled");
    await first.asked;
    // The second click, while the first write is unanswered: the switch
    // still shows the stored value, so it writes the same new value again.
    await s.page.click("#setting-vad_enabled");
    await s.bridge.settle();
    expect(s.bridge.callsOf("update_setting")).toEqual([{ key: "vad_enabled", valueJson: "false" }]);
    const second = s.bridge.deferred("update_setting");
    first.resolve({ ...s.stored.settings, vad_enabled: false });
    await second.asked;
    expect(s.bridge.callsOf("update_setting")).toHaveLength(2);
    expect(await checked(s, "setting-vad_enabled")).toBe("false");
    second.resolve({ ...s.stored.settings, vad_enabled: true });
    await s.page.waitForFunction(() => document.querySelector("#setting-vad_enabled")?.getAttribute("aria-checked") === "true");
  });

  it("clears a row's error when a write of another key succeeds", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    s.bridge.on("update_setting", refuse("Не удалось сохранить настройки: диск заполнен"));
    await s.page.click("#setting-window_context");
    await s.page.waitForSelector(".row-error");
    expect(await rowError(s, "setting-window_context")).toBe("Не удалось сохранить настройки: диск заполнен");
    expect(await checked(s, "setting-window_context")).toBe("true");
    s.bridge.on("update_setting", { ...s.stored.settings, vad_enabled: false });
    await s.page.click("#setting-vad_enabled");
    await s.page.waitForFunction(() => document.querySelector(".row-error") === null);
    expect(await rowError(s, "setting-window_context")).toBeNull();
  });

  it("shows the tray and start-hidden both off, with the note, after switching the tray off", async () => {
    const s = (session = await openApp({ settings: { start_hidden: true } }));
    await settingsReady(s);
    expect(await rowNote(s, "setting-start_hidden")).toBeNull();
    await s.page.click("#setting-show_tray_icon");
    await s.page.waitForFunction(() => document.querySelector("#setting-show_tray_icon")?.getAttribute("aria-checked") === "false");
    expect(s.bridge.callsOf("update_setting")).toEqual([{ key: "show_tray_icon", valueJson: "false" }]);
    expect(await checked(s, "setting-start_hidden")).toBe("false");
    expect(await s.page.isDisabled("#setting-start_hidden")).toBe(true);
    expect(await rowNote(s, "setting-start_hidden")).toBe("Недоступно: включите значок в трее.");
  });

  it("shows only its load message while loading and when loading failed", async () => {
    const s = (session = await openApp({ open: false }));
    const load = s.bridge.deferred("get_settings");
    await s.open("/");
    await load.asked;
    expect(await s.page.textContent(".panel")).toBe("НастройкиЗагрузка…");
    load.refuse("poisoned lock: another task failed inside");
    await s.page.waitForSelector(".field-error");
    expect(await s.page.textContent(".panel")).toBe("НастройкиНе удалось загрузить настройки.");
  });
});

describe("tabs", () => {
  it("lists eight tabs in order, selects one at a time and mounts only the active panel", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    const tabs = await s.page.$$eval('[role="tab"]', (all) =>
      all.map((t) => [t.id, t.textContent, t.getAttribute("aria-selected"), t.getAttribute("aria-controls")]),
    );
    expect(tabs).toEqual([
      ["tab-settings", "Настройки", "true", "panel-settings"],
      ["tab-models", "Модели", "false", "panel-models"],
      ["tab-history", "История", "false", "panel-history"],
      ["tab-dictionary", "AaСловарь", "false", "panel-dictionary"],
      ["tab-replacements", "Замены", "false", "panel-replacements"],
      ["tab-snippets", "Шаблоны", "false", "panel-snippets"],
      ["tab-stats", "Статистика", "false", "panel-stats"],
      ["tab-diagnostics", "Диагностика", "false", "panel-diagnostics"],
    ]);
    expect(await s.page.getAttribute("nav.sidebar", "aria-label")).toBe("Разделы Vocarin");
    expect(await s.page.getAttribute('[role="tablist"]', "aria-orientation")).toBe("vertical");

    await s.page.click("#tab-history");
    expect(await s.page.$$eval('[role="tabpanel"]', (p) => p.map((e) => [e.id, e.getAttribute("aria-labelledby")]))).toEqual([
      ["panel-history", "tab-history"],
    ]);
    expect(await s.page.getAttribute("#tab-history", "aria-selected")).toBe("true");
    expect(await s.page.getAttribute("#tab-settings", "aria-selected")).toBe("false");
    expect(await s.page.getAttribute("#tab-history", "class")).toBe("nav-item is-active");
    expect(await s.page.textContent(".panel .page-title")).toBe("История");
    expect(await s.page.$("#setting-vad_enabled")).toBeNull();
  });

  it("releases the listeners of a screen it leaves; the update hook's stay", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    const events = async () => (await s.bridge.listeners()).map((l) => l.event).sort();
    await expect.poll(events).toEqual([
      "microphones-changed-event",
      "model-download-progress-event",
      "model-state-event",
      "policy-status",
      "update-progress-event",
      "update-status",
    ]);
    await s.page.click("#tab-stats");
    await expect.poll(events).toEqual(["policy-status", "update-progress-event", "update-status"]);
    await s.page.click("#tab-settings");
    await settingsReady(s);
    await expect.poll(async () => (await events()).length).toBe(6);
    expect(s.consoleErrors).toEqual([]);
  });
});
