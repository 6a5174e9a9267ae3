// The update controls over the mock bridge: the version line and its texts,
// the card, a rejected check, a bridge failure during install, progress,
// and the policy banner.
import { afterEach, describe, expect, it } from "vitest";

import { nothingNewer, openApp, settingsReady, type AppSession } from "../kit/app";
import { fail, refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

const status = (state: string, extra: Record<string, unknown> = {}) => ({
  state,
  current_version: "0.1.0",
  version: null,
  notes: null,
  error: null,
  ...extra,
});
const cardNote = (s: AppSession) => s.page.textContent('.group:has(> .group-label:text("Версия и обновления")) [role="status"]');
const tooltip = (s: AppSession) => s.page.getAttribute('.sidebar-version [aria-label="Проверить обновления"]', "title");

describe("version line and card", () => {
  it("shows 'v' alone and 'Ещё не проверялось' before any status", async () => {
    const s = (session = await openApp({ open: false }));
    s.bridge.deferred("get_update_status");
    await s.open("/");
    await settingsReady(s);
    expect(await s.page.textContent(".sidebar-version-line")).toBe("v");
    expect(await tooltip(s)).toBe("Проверить обновления. Ещё не проверялось");
    expect(await cardNote(s)).toBe("Ещё не проверялось");
  });

  it.each<[string, unknown, string, string]>([
    ["available", status("available", { version: "0.2.0" }), "Доступна версия 0.2.0", "row-note"],
    ["up to date", status("up_to_date"), "Установлена последняя версия", "row-note"],
    ["error with text", status("error", { error: "Сервер обновлений недоступен" }), "Сервер обновлений недоступен", "row-error"],
    ["error without text", status("error"), "Не удалось проверить обновления", "row-error"],
    ["unknown", status("unknown"), "Ещё не проверялось", "row-note"],
  ])("reads %s from the status event", async (_, payload, text, kind) => {
    const s = (session = await openApp());
    await settingsReady(s);
    await expect.poll(() => s.bridge.listeners("update-status").then((l) => l.length)).toBe(1);
    await s.bridge.emit("update-status", payload);
    await expect.poll(() => cardNote(s)).toBe(text);
    expect(await tooltip(s)).toBe("Проверить обновления. " + text);
    expect(await s.page.getAttribute('.group:has(> .group-label:text("Версия и обновления")) [role="status"]', "class")).toBe(kind);
    expect(await s.page.textContent(".sidebar-version-line")).toBe("v0.1.0");
    const installs = await s.page.$$eval("button", (b) => b.filter((e) => e.textContent === "Установить").length);
    expect(installs).toBe(text.startsWith("Доступна") ? 2 : 0);
  });

  it("shows 'Проверяю…' while checking, with every update button disabled", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    const check = s.bridge.deferred("check_for_updates");
    await s.page.click("text=Проверить сейчас");
    await check.asked;
    expect(await cardNote(s)).toBe("Проверяю…");
    expect(await s.page.getAttribute(".sidebar-version .icon-btn", "class")).toBe("icon-btn is-spinning");
    expect(await s.page.isDisabled("text=Проверить сейчас")).toBe(true);
    expect(await s.page.isDisabled('[aria-label="Проверить обновления"]')).toBe(true);
    check.resolve(status("up_to_date"));
    await expect.poll(() => cardNote(s)).toBe("Установлена последняя версия");
    expect(await s.page.isDisabled("text=Проверить сейчас")).toBe(false);
  });

  it("shows a rejected check's text until the next check", async () => {
    const rejected = "command check_for_updates needs `UpdateService`, but no state is managed for it";
    const s = (session = await openApp({ answers: { check_for_updates: refuse(rejected) } }));
    await settingsReady(s);
    await s.page.click('[aria-label="Проверить обновления"]');
    await s.page.waitForSelector('.sidebar-version .row-error[role="alert"]');
    expect(await s.page.textContent(".sidebar-version .row-error")).toBe(rejected);
    expect(await cardNote(s)).toBe("Ещё не проверялось");
    s.bridge.on("check_for_updates", status("up_to_date"));
    await s.page.click("text=Проверить сейчас");
    await s.page.waitForFunction(() => document.querySelector(".sidebar-version .row-error") === null);
    expect(await cardNote(s)).toBe("Установлена последняя версия");
  });

  it("re-enables the buttons with the text of a bridge failure during install, and shows the progress meanwhile", async () => {
    const s = (session = await openApp({ answers: { get_update_status: status("available", { version: "0.2.0" }) } }));
    await settingsReady(s);
    const install = s.bridge.deferred("install_update");
    await s.page.click(".sidebar-update button");
    await install.asked;
    expect(await s.page.textContent(".sidebar-update-progress")).toBe("Скачивание: Подготовка…");
    await s.bridge.emit("update-progress-event", { downloaded: 12.5 * 1048576, total: null });
    await expect.poll(() => s.page.textContent(".sidebar-update-progress")).toBe("Скачивание: 12.5 МБ");
    await s.bridge.emit("update-progress-event", { downloaded: 12.5 * 1048576, total: 50 * 1048576 });
    await expect.poll(() => s.page.textContent(".sidebar-update-progress")).toBe("Скачивание: 12.5 МБ из 50.0 МБ");
    expect(await s.page.isDisabled("text=Проверить сейчас")).toBe(true);
    install.fail("the IPC bridge is not available");
    await s.page.waitForSelector('.sidebar-version .row-error[role="alert"]');
    expect(await s.page.textContent(".sidebar-version .row-error")).toBe("the IPC bridge is not available");
    expect(await s.page.isDisabled("text=Проверить сейчас")).toBe(false);
    expect(await s.page.isDisabled(".sidebar-update button")).toBe(false);
  });
});

describe("policy banner", () => {
  const banner = (s: AppSession) => s.page.$(".policy-banner");

  it("shows nothing for mode none", async () => {
    const s = (session = await openApp());
    await settingsReady(s);
    expect(await banner(s)).toBeNull();
  });

  it("dismisses a voluntary banner with 'Позже'; a required one comes back and cannot be dismissed", async () => {
    const s = (session = await openApp({
      answers: { get_policy_status: { mode: "voluntary", latest_version: "0.3.0", deadline: null } },
    }));
    await s.page.waitForSelector(".policy-banner");
    expect(await s.page.getAttribute(".policy-banner", "role")).toBe("status");
    expect(await s.page.textContent(".policy-banner-text")).toBe("Доступна версия 0.3.0Рекомендуем установить обновление.");
    // The banner sits above the panel.
    expect(await s.page.$eval(".content > :first-child", (e) => e.className)).toBe("policy-banner");
    await s.page.click("text=Позже");
    expect(await banner(s)).toBeNull();
    expect(await s.bridge.emit("policy-status", { mode: "voluntary", latest_version: "0.3.1", deadline: null })).toBe(1);
    await s.bridge.settle();
    expect(await banner(s)).toBeNull();
    await s.bridge.emit("policy-status", { mode: "required", latest_version: "0.3.1", deadline: "2026-01-05T09:30:00Z" });
    await s.page.waitForSelector(".policy-banner--required");
    expect(await s.page.getAttribute(".policy-banner", "role")).toBe("alertdialog");
    expect(await s.page.getAttribute(".policy-banner", "aria-labelledby")).toBe("policy-title");
    expect(await s.page.textContent("#policy-title")).toBe("Нужно обновить Vocarin");
    expect(await s.page.$("text=Позже")).toBeNull();
    expect(await s.page.$$eval(".policy-banner-actions button", (b) => b.map((e) => e.textContent))).toEqual(["Обновить", "Поддержка"]);
  });

  it("states the deadline in local time, and shows install and support failures", { timeout: 60000 }, async () => {
    const s = (session = await openApp({
      answers: {
        get_policy_status: { mode: "voluntary", latest_version: "0.3.0", deadline: "2026-01-05T09:30:00Z" },
        open_support: refuse("Не удалось открыть адрес: xdg-open не найден"),
      },
    }));
    await s.page.waitForSelector(".policy-banner");
    const text = (await s.page.textContent(".policy-banner-text p"))!;
    // Moscow is UTC+3.
    expect(text.startsWith("Установите обновление до 5 января 2026")).toBe(true);
    expect(text).toContain("12:30");
    expect(text.endsWith(": после этого новые записи будут недоступны.")).toBe(true);

    await s.page.click('.policy-banner button:text-is("Обновить")');
    await s.page.waitForSelector('.policy-banner .row-error[role="alert"]');
    expect(await s.page.textContent(".policy-banner .row-error")).toBe(nothingNewer);

    await s.bridge.emit("policy-status", { mode: "required", latest_version: "0.3.0", deadline: "2026-01-05T09:30:00Z" });
    await s.page.waitForSelector(".policy-banner--required");
    s.bridge.on("install_update", null);
    await s.page.click('.policy-banner button:text-is("Обновить")');
    await s.page.waitForFunction(() => document.querySelector(".policy-banner .row-error") === null);
    await s.page.click('.policy-banner button:text-is("Поддержка")');
    await s.page.waitForSelector(".policy-banner .row-error");
    expect(await s.page.textContent(".policy-banner .row-error")).toBe("Не удалось открыть адрес: xdg-open не найден");
    s.bridge.on("open_support", fail("the IPC bridge is not available"));
    await s.page.click('.policy-banner button:text-is("Поддержка")');
    await expect.poll(() => s.page.textContent(".policy-banner .row-error")).toBe("the IPC bridge is not available");
    expect(s.bridge.callsOf("open_support")).toEqual([{}, {}]);
  });
});
