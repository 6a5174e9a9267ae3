// The capture dialog over the mock bridge: page keys and backend events in
// one stream, and the keys the dialog takes and passes on.
import { afterEach, describe, expect, it } from "vitest";

import { capturedChip, openCaptureDialog, pressSeen, type AppOptions, type AppSession } from "../kit/app";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

const backend = (modifiers: string[], key: string | null, down: boolean, hotkey = [...modifiers, ...(key ? [key] : [])].join("+")) => ({
  modifiers,
  key,
  is_key_down: down,
  hotkey_string: hotkey,
});

async function openDialog(options: AppOptions = {}) {
  return (session = await openCaptureDialog(options));
}

describe("capture dialog", () => {
  it("commits ctrl+alt+z once from page keys and backend events together, and saves the whole bindings record", async () => {
    const s = await openDialog();
    expect(await s.page.getAttribute('[role="dialog"]', "aria-labelledby")).toBe("setting-transcribe_binding-modal-title");
    expect(await s.page.getAttribute('[role="dialog"]', "aria-modal")).toBe("true");
    expect(await s.page.textContent(".modal .status-line")).toBe("Ожидание комбинации…");
    await s.page.keyboard.down("Control");
    await s.bridge.emit("shortcut-capture-event", backend(["ctrl"], null, true));
    await s.page.keyboard.down("Alt");
    await s.bridge.emit("shortcut-capture-event", backend(["ctrl", "alt"], null, true));
    await s.page.keyboard.down("KeyZ");
    await s.bridge.emit("shortcut-capture-event", backend(["ctrl", "alt"], "z", true));
    await s.page.keyboard.up("KeyZ");
    await s.page.keyboard.up("Alt");
    await s.bridge.emit("shortcut-capture-event", backend(["ctrl", "alt"], "z", false, "ctrl+alt"));
    await s.page.keyboard.up("Control");
    await expect.poll(() => capturedChip(s)).toBe("ctrl+alt+z");
    // The backend's late releases change nothing; capture has ended.
    await s.bridge.emit("shortcut-capture-event", backend(["alt"], null, false));
    await expect.poll(() => s.bridge.listeners("shortcut-capture-event").then((l) => l.length)).toBe(0);
    expect(s.bridge.callsOf("stop_shortcut_capture")).toHaveLength(1);
    expect(await s.page.textContent(".modal-hint")).toBe("Новая комбинация:");

    await s.page.click('.modal button:text-is("Сохранить")');
    await s.page.waitForSelector('[role="dialog"]', { state: "detached" });
    expect(s.bridge.callsOf("update_setting")).toEqual([
      { key: "bindings", valueJson: '{"transcribe":"ctrl+alt+z","cancel":"Escape","undo":"ctrl+alt+z","repeat":"ctrl+alt+y"}' },
    ]);
    expect(await s.page.textContent("#setting-transcribe_binding")).toBe("ctrl+alt+z");
  });

  it.each([
    ["Escape", "escape"],
    ["Enter", "enter"],
    ["Space", "space"],
    ["Tab", "tab"],
  ])("takes %s while waiting: it neither closes the dialog nor moves the focus", async (key, name) => {
    const s = await openDialog();
    const focused = await s.page.evaluate(() => document.activeElement?.outerHTML ?? null);
    await s.page.keyboard.press(key);
    await expect.poll(() => capturedChip(s)).toBe(name);
    expect(await s.page.$('[role="dialog"]')).not.toBeNull();
    expect(await s.page.evaluate(() => document.activeElement?.outerHTML ?? null)).toBe(focused);
  });

  it("leaves a keypad key to its default handling; it arrives only as a backend event", async () => {
    const s = await openDialog();
    expect(await pressSeen(s, "Numpad5")).toEqual([["Numpad5", false]]);
    expect(await capturedChip(s)).toBeNull();
    await s.bridge.emit("shortcut-capture-event", backend([], "num5", true));
    await s.bridge.emit("shortcut-capture-event", backend([], "num5", false));
    await expect.poll(() => capturedChip(s)).toBe("num5");
  });

  it("resets the page's state when the window loses focus, while backend events go on", async () => {
    const s = await openDialog();
    await s.page.keyboard.down("Control");
    await s.page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));
    await s.page.keyboard.up("Control");
    await s.bridge.settle();
    expect(await capturedChip(s)).toBeNull();
    await s.bridge.emit("shortcut-capture-event", backend([], "k", true, "ctrl_left+k"));
    await s.bridge.emit("shortcut-capture-event", backend([], "k", false, "ctrl_left"));
    await s.bridge.emit("shortcut-capture-event", backend([], null, false, ""));
    await expect.poll(() => capturedChip(s)).toBe("ctrl_left+k");
  });

});
