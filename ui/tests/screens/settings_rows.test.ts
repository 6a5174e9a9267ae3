// The Settings screen over the mock bridge: the rows with rules, the number
// fields, the volume and output device, the dropdown's keyboard map, and
// the hotkey rows' errors.
import { afterEach, describe, expect, it } from "vitest";

import { openApp, options, rowError, rowNote, settingsReady, shown, writes, type AppOptions, type AppSession } from "../kit/app";
import { refuse } from "../kit/mock-bridge";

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

describe("rows with rules", () => {
  it("hides win_enter without experimental functions and then shows the first choice", async () => {
    const s = await screen({ settings: { auto_submit: true, auto_submit_key: "win_enter" } });
    expect(await options(s, "setting-auto_submit_key")).toEqual([
      ["enter", "Enter"],
      ["ctrl_enter", "Ctrl+Enter"],
    ]);
    expect(await shown(s, "setting-auto_submit_key")).toBe("enter");
    await s.page.click("#setting-experimental_enabled");
    await expect.poll(() => shown(s, "setting-auto_submit_key")).toBe("win_enter");
  });

  it.each<[string, Record<string, unknown>, string, string]>([
    ["list style", { fmt_lists: false }, "setting-fmt_list_style", "Недоступно: включите «Списки из перечислений»."],
    ["pause length", { fmt_pause_paragraphs: false }, "setting-fmt_pause_s", "Недоступно: включите «Абзац после паузы»."],
    ["submit key", { auto_submit: false }, "setting-auto_submit_key", "Недоступно: включите «Отправлять после вставки»."],
    ["idle pill", { overlay_style: "none" }, "setting-overlay_show_idle", "Недоступно: окно записи отключено."],
    ["overlay position", { overlay_style: "none" }, "setting-overlay_position", "Недоступно: окно записи отключено."],
    ["output device", { audio_feedback: false }, "setting-selected_output_device", "Недоступно: включите обратную звуковую связь."],
    ["volume", { audio_feedback: false }, "setting-audio_feedback_volume", "Недоступно: включите обратную звуковую связь."],
    ["hold threshold", { shortcut_activation: "toggle" }, "setting-hold_threshold_ms", "Используется только в режиме «Автоматически»."],
  ])("disables the %s row with its note", async (_, settings, id, note) => {
    const s = await screen({ settings });
    expect(await rowNote(s, id)).toBe(note);
    expect(await s.page.isDisabled("#" + id)).toBe(true);
  });

  it("stores and shows 2000 ms as 1000, refuses 300.5 in its row, and shows 1 for an emptied pause", async () => {
    const s = await screen({ settings: { fmt_pause_s: 2.5 } });
    await s.page.fill("#setting-hold_threshold_ms", "2000");
    await s.page.click(".page-title");
    await expect.poll(() => shown(s, "setting-hold_threshold_ms")).toBe("1000");
    await s.page.fill("#setting-hold_threshold_ms", "300.5");
    await s.page.click(".page-title");
    await expect.poll(() => rowError(s, "setting-hold_threshold_ms")).toBe(
      "Некорректное значение настройки: invalid type: floating point `300.5`, expected u32",
    );
    expect(await shown(s, "setting-hold_threshold_ms")).toBe("300.5");
    await s.page.fill("#setting-fmt_pause_s", "");
    await s.page.click(".page-title");
    await expect.poll(() => shown(s, "setting-fmt_pause_s")).toBe("1");
    expect(writes(s)).toEqual([
      { key: "hold_threshold_ms", valueJson: "2000" },
      { key: "hold_threshold_ms", valueJson: "300.5" },
      { key: "fmt_pause_s", valueJson: "0" },
    ]);
    // The later success cleared the refusal.
    expect(await rowError(s, "setting-hold_threshold_ms")).toBeNull();
  });

  it("writes the volume at release and then previews it; an output device write previews too", async () => {
    const s = await screen({
      settings: { audio_feedback: true, audio_feedback_volume: 0.5 },
      answers: { list_output_devices: [{ name: "Динамики", is_default: true }, { name: "Наушники", is_default: false }] },
    });
    const slider = "#setting-audio_feedback_volume";
    expect(await shown(s, "setting-audio_feedback_volume")).toBe("50");
    expect(await s.page.getAttribute(slider, "aria-valuetext")).toBe("50%");
    await s.page.$eval(slider, (e) => {
      const input = e as HTMLInputElement;
      input.value = "35";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.dispatchEvent(new PointerEvent("pointerup", { bubbles: true }));
    });
    await expect.poll(() => s.bridge.callsOf("preview_feedback_sound").length).toBe(1);
    expect(writes(s)).toEqual([{ key: "audio_feedback_volume", valueJson: "0.35" }]);
    expect(s.bridge.calls.map(([c]) => c).filter((c) => c === "update_setting" || c === "preview_feedback_sound")).toEqual([
      "update_setting",
      "preview_feedback_sound",
    ]);
    await expect.poll(() => options(s, "setting-selected_output_device")).toEqual([
      ["default", "Системное по умолчанию"],
      ["Динамики", "Динамики"],
      ["Наушники", "Наушники"],
    ]);
    const write = s.bridge.deferred("update_setting");
    await s.page.selectOption("#setting-selected_output_device", "Наушники");
    await write.asked;
    await s.bridge.settle();
    expect(s.bridge.callsOf("preview_feedback_sound")).toHaveLength(1);
    write.refuse("Не удалось сохранить настройки");
    await expect.poll(() => s.bridge.callsOf("preview_feedback_sound").length).toBe(2);
    expect(await rowError(s, "setting-selected_output_device")).toBe("Не удалось сохранить настройки");
  });
});

describe("dropdown", () => {
  const mics = [
    { id: "a", name: "Первый", is_default: true, channels: 1 },
    { id: "b", name: "Второй", is_default: false, channels: 1 },
  ];
  const btn = "#setting-selected_microphone";
  type State = { open: boolean; active: string | null; prevented: boolean };
  const press = async (s: AppSession, key: string): Promise<State> => {
    const prevented = await s.page.evaluate(
      ({ sel, key }) => {
        const target = document.querySelector(sel)!;
        const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
        target.dispatchEvent(e);
        return e.defaultPrevented;
      },
      { sel: btn, key },
    );
    await s.bridge.settle();
    return s.page.evaluate(
      ({ sel, prevented }) => ({
        open: document.querySelector(sel)!.getAttribute("aria-expanded") === "true",
        active: document.querySelector(".dropdown-option.is-active")?.textContent ?? null,
        prevented,
      }),
      { sel: btn, prevented },
    );
  };

  it("follows the keyboard map", async () => {
    const s = await screen({ answers: { list_microphones: mics } });
    await expect.poll(() => s.page.$$eval(".dropdown-btn", (b) => b.length)).toBe(2);
    const steps: [string, State][] = [
      ["Home", { open: false, active: null, prevented: false }],
      ["Escape", { open: false, active: null, prevented: false }],
      ["ArrowDown", { open: true, active: "Системный по умолчанию", prevented: true }],
      ["ArrowDown", { open: true, active: "Первый", prevented: true }],
      ["ArrowDown", { open: true, active: "Второй", prevented: true }],
      ["ArrowDown", { open: true, active: "Второй", prevented: true }],
      ["Home", { open: true, active: "Системный по умолчанию", prevented: true }],
      ["ArrowUp", { open: true, active: "Системный по умолчанию", prevented: true }],
      ["End", { open: true, active: "Второй", prevented: true }],
      ["Escape", { open: false, active: null, prevented: true }],
      ["ArrowUp", { open: true, active: "Системный по умолчанию", prevented: true }],
      ["Tab", { open: false, active: null, prevented: false }],
      [" ", { open: true, active: "Системный по умолчанию", prevented: true }],
      ["ArrowDown", { open: true, active: "Первый", prevented: true }],
      ["Enter", { open: false, active: null, prevented: true }],
      ["Enter", { open: true, active: "Первый", prevented: true }],
    ];
    for (const [key, expected] of steps) expect([key, await press(s, key)]).toEqual([key, expected]);
    await expect.poll(() => writes(s)).toEqual([
      { key: "selected_microphone", valueJson: '"a"' },
      { key: "selected_channel", valueJson: "null" },
    ]);
    expect(await s.page.getAttribute(btn, "aria-activedescendant")).toBe("setting-selected_microphone-list-1");
    expect(await s.page.getAttribute('[role="option"][aria-selected="true"]', "class")).toBe("dropdown-option is-active is-selected");
    // Choosing the shown value reports nothing.
    await press(s, "Enter");
    // A press outside closes it.
    await s.page.click(btn);
    await s.page.click(".page-title");
    expect(await s.page.getAttribute(btn, "aria-expanded")).toBe("false");
    await s.bridge.settle();
    expect(writes(s)).toHaveLength(2);
  });
});

describe("hotkey rows", () => {
  it("shows a failed reset in the row that started it, and the hotkey status above the card", async () => {
    const s = await screen({
      settings: { bindings: { transcribe: "F8", cancel: "Escape", undo: "ctrl+alt+z", repeat: "ctrl+alt+y" } },
      answers: { get_shortcut_status: "Горячие клавиши недоступны" },
    });
    await expect.poll(() =>
      s.page.textContent('.group:has(> .group-label:text("Сочетания клавиш")) > .field-error[role="alert"]'),
    ).toBe("Горячие клавиши недоступны");
    expect(await s.page.textContent("#setting-transcribe_binding")).toBe("F8");
    s.bridge.on("update_setting", refuse("Горячие клавиши недоступны"));
    await s.page.click('[aria-label="Сбросить: горячая клавиша записи"]');
    await expect.poll(() => rowError(s, "setting-transcribe_binding")).toBe("Горячие клавиши недоступны");
    expect(await rowError(s, "setting-cancel_binding")).toBeNull();
    expect(writes(s)).toEqual([
      { key: "bindings", valueJson: '{"transcribe":"F9","cancel":"Escape","undo":"ctrl+alt+z","repeat":"ctrl+alt+y"}' },
    ]);
    await s.page.click('[aria-label="Сбросить: горячая клавиша повторной вставки"]');
    await expect.poll(() => rowError(s, "setting-repeat_binding")).toBe("Горячие клавиши недоступны");
    expect(await rowError(s, "setting-transcribe_binding")).toBeNull();
  });
});
