// The capture dialog over the mock bridge: a refused start, a refused save,
// and every way capture ends.
import { afterEach, describe, expect, it } from "vitest";

import { capturedChip, editTranscribe as edit, openCaptureDialog, pressSeen, type AppOptions, type AppSession } from "../kit/app";
import { refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function openDialog(options: AppOptions = {}) {
  return (session = await openCaptureDialog(options));
}

describe("capture dialog", () => {
  it("shows a refused start, and page capture still works", async () => {
    const s = await openDialog({ answers: { start_shortcut_capture: refuse("Горячие клавиши недоступны") } });
    await expect.poll(() => s.page.textContent('.modal .field-error[role="alert"]').catch(() => null)).toBe(
      "Горячие клавиши недоступны",
    );
    await s.page.keyboard.press("Control+Shift+KeyK");
    await expect.poll(() => capturedChip(s)).toBe("ctrl+shift+k");
  });

  it("keeps a refused save in the dialog with the same combination; cancel forgets it", async () => {
    const s = await openDialog({ answers: { update_setting: refuse("Все сочетания клавиш должны отличаться") } });
    await s.page.keyboard.press("F10");
    await expect.poll(() => capturedChip(s)).toBe("f10");
    await s.page.click('.modal button:text-is("Сохранить")');
    await expect.poll(() => s.page.textContent('.modal .field-error[role="alert"]')).toBe("Все сочетания клавиш должны отличаться");
    expect(await capturedChip(s)).toBe("f10");
    // The dialog shows its own message; the row stays as stored.
    expect(await s.page.textContent("#setting-transcribe_binding")).toBe("F9");
    await s.page.click('.modal button:text-is("Отмена")');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    await s.page.click(edit);
    expect(await s.page.textContent(".modal-hint")).toBe("Нажмите новую комбинацию клавиш…");
  });

  it.each<[string, (s: AppSession) => Promise<unknown>]>([
    ["cancel", (s) => s.page.click('.modal button:text-is("Отмена")')],
    ["leaving the tab", (s) => s.page.evaluate(() => document.getElementById("tab-models")!.click())],
    ["pagehide", (s) => s.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")))],
  ])("stops capture on %s", async (_, end) => {
    const s = await openDialog();
    expect(s.bridge.callsOf("stop_shortcut_capture")).toHaveLength(0);
    await end(s);
    await expect.poll(() => s.bridge.callsOf("stop_shortcut_capture").length).toBe(1);
    await expect.poll(() => s.bridge.listeners("shortcut-capture-event").then((l) => l.length)).toBe(0);
    // Keys no longer go to a capture: the page sees them with their
    // default handling left alone.
    expect(await pressSeen(s, "KeyQ")).toEqual([["KeyQ", false]]);
    expect(s.bridge.callsOf("stop_shortcut_capture")).toHaveLength(1);
  });
});

