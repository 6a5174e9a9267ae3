// The built page over the mock bridge with a small stand-in backend: every
// command the shell and the screens call at start has an answer, the one a
// default build's backend gives (its update server is a placeholder, so
// every check ends in `error`; the model list is a fixture of catalog
// entries and a custom file), and `update_setting` stores into a settings
// record with the backend's clamps, so a test overrides only what it is
// about. Refusals are a test's own choice, set through `answers`.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { ModelInfo, Settings, UpdateStatus } from "../../src/bindings";
import { expect } from "vitest";

import { openSession, type Session, type SessionOptions } from "./browser";
import { report, summary } from "./fixtures";
import { refuse, type MockBridge } from "./mock-bridge";

export function defaultSettings(): Settings {
  return {
    schema_version: 1,
    start_hidden: false,
    autostart_enabled: false,
    show_tray_icon: true,
    overlay_style: "live",
    overlay_position: "bottom",
    overlay_show_idle: true,
    window_context: true,
    model_unload_timeout: "min5",
    experimental_enabled: false,
    paste_method: "ctrl_v",
    clipboard_handling: "dont_modify",
    auto_submit: false,
    auto_submit_key: "enter",
    vad_enabled: true,
    filler_word_removal_enabled: true,
    chinese_script: "as_transcribed",
    custom_words: [],
    append_trailing_space: false,
    replacements: [],
    snippets: [],
    fmt_lists: true,
    fmt_list_style: "number_dot",
    fmt_pause_paragraphs: true,
    fmt_pause_s: 1.0,
    fmt_cmd_newline: true,
    fmt_cmd_paragraph: true,
    history_limit: 5,
    typing_wpm: 40,
    history_retention: "preserve_limit",
    bindings: { transcribe: "F9", cancel: "Escape", undo: "ctrl+alt+z", repeat: "ctrl+alt+y" },
    shortcut_activation: "hold_or_toggle",
    hold_threshold_ms: 300,
    selected_language: "auto",
    translate_to_english: false,
    selected_microphone: "default",
    selected_channel: null,
    mute_while_recording: false,
    keep_microphone_open: false,
    audio_feedback: false,
    selected_output_device: "default",
    audio_feedback_volume: 0.5,
    selected_model: "",
    compute_device: "auto",
    check_updates: true,
  };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const wholeNumbers = new Set(["history_limit", "typing_wpm", "hold_threshold_ms", "schema_version"]);

/** The stored record after one write, as the backend normalises it, or its refusal text. */
export function applyWrite(settings: Settings, key: string, valueJson: string): Settings | { refused: string } {
  if (!(key in settings)) return { refused: "Неизвестная настройка: " + key };
  let value: unknown;
  try {
    value = JSON.parse(valueJson);
  } catch {
    return { refused: "expected value at line 1 column 1" };
  }
  if (wholeNumbers.has(key) && (typeof value !== "number" || !Number.isInteger(value))) {
    return { refused: `Некорректное значение настройки: invalid type: floating point \`${value}\`, expected u32` };
  }
  if (wholeNumbers.has(key) && (value as number) < 0) {
    return { refused: `Некорректное значение настройки: invalid value: integer \`${value}\`, expected u32` };
  }
  const next = { ...settings, [key]: value } as Settings;
  next.hold_threshold_ms = clamp(next.hold_threshold_ms, 150, 1000);
  next.fmt_pause_s = clamp(next.fmt_pause_s, 1, 10);
  next.audio_feedback_volume = clamp(next.audio_feedback_volume, 0, 1);
  next.history_limit = Math.min(next.history_limit, 1000);
  next.typing_wpm = clamp(next.typing_wpm, 10, 200);
  next.custom_words = next.custom_words.slice(0, 500);
  if (!next.show_tray_icon) next.start_hidden = false;
  return next;
}

export interface AppSession extends Session {
  bridge: MockBridge;
  /** The stand-in backend's stored settings. */
  stored: { settings: Settings };
}

export interface AppOptions extends SessionOptions {
  settings?: Partial<Settings>;
  /** Answers set before the page opens (command → answer or handler). */
  answers?: Record<string, unknown>;
  /** Open the page (default true). */
  open?: boolean;
}

/** The model list of the stand-in: catalog entries in several states and one custom file. */
export function fixtureModels(): ModelInfo[] {
  const file = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures", "models.json");
  return JSON.parse(readFileSync(file, "utf8"));
}

/** What a check ends in when the update server cannot be reached. */
export const failedCheck: UpdateStatus = {
  state: "error",
  current_version: "0.1.0",
  version: null,
  notes: null,
  error: "Не удалось проверить обновления: нет связи с сервером обновлений.",
};
/** Installing with nothing found: the backend checks first, then refuses. */
export const nothingNewer = "Новых версий нет";

export async function openApp(options: AppOptions = {}): Promise<AppSession> {
  const session = await openSession(options);
  const bridge = session.bridge!;
  const stored = { settings: { ...defaultSettings(), ...options.settings } };
  let update: UpdateStatus = { state: "unknown", current_version: "0.1.0", version: null, notes: null, error: null };
  const models = fixtureModels();
  bridge
    .on("get_update_status", () => update)
    .on("get_policy_status", { mode: "none", latest_version: null, deadline: null })
    .on("check_for_updates", () => (update = failedCheck))
    .on("install_update", () => {
      update = failedCheck;
      return refuse(nothingNewer);
    })
    .on("get_settings", () => stored.settings)
    .on("get_default_settings", defaultSettings())
    .on("update_setting", (args: Record<string, unknown>) => {
      const next = applyWrite(stored.settings, String(args.key), String(args.valueJson));
      if ("refused" in next) return refuse(next.refused);
      stored.settings = next;
      return next;
    })
    .on("list_microphones", [])
    .on("list_output_devices", [])
    .on("list_compute_devices", [{ key: "cpu:0", description: "Процессор", kind: "cpu", is_gpu: false, memory_mb: 0 }])
    .on("get_models", () =>
      // Selection follows the stored settings; a selected file that is not
      // there is missing.
      models.map((m) => {
        const is_selected = m.id === stored.settings.selected_model;
        return { ...m, is_selected, status: is_selected && m.status === "remote" ? "missing" : m.status };
      }),
    )
    .on("get_engine_status", { state: "unloaded", model_id: null, error: null })
    .on("get_history", [])
    .on("get_stats", summary())
    .on("get_diagnostics", report())
    .on("get_shortcut_status", null)
    .on("get_audio_level", 0)
    .on("preview_feedback_sound", null)
    .on("start_shortcut_capture", null)
    .on("stop_shortcut_capture", null);
  for (const [command, answer] of Object.entries(options.answers ?? {})) bridge.on(command, answer);
  const app: AppSession = Object.assign(session, { bridge, stored });
  if (options.open !== false) {
    await session.open("/");
    await session.page.waitForSelector(".page-title");
  }
  return app;
}

/** Waits until the Settings screen shows its loaded rows. */
export async function settingsReady(s: Session): Promise<void> {
  await s.page.waitForSelector("#setting-vad_enabled");
}

/** The text of a row's error line, or null. */
export function rowError(s: Session, control: string): Promise<string | null> {
  return s.page.evaluate((id) => {
    const row = document.getElementById(id)?.closest(".row");
    return row?.querySelector(".row-error")?.textContent ?? null;
  }, control);
}

/** The text of a row's note, or null. */
export function rowNote(s: Session, control: string): Promise<string | null> {
  return s.page.evaluate((id) => {
    const row = document.getElementById(id)?.closest(".row");
    return row?.querySelector(".row-note")?.textContent ?? null;
  }, control);
}

/** The options of a select as [value, label]. */
export const options = (s: Session, id: string) =>
  s.page.$$eval(`#${id} option`, (all) => all.map((o) => [(o as HTMLOptionElement).value, o.textContent]));
/** The shown value of a select or an input. */
export const shown = (s: Session, id: string) =>
  s.page.$eval(`#${id}`, (e) => (e as HTMLSelectElement | HTMLInputElement).value);
/** The page's settings writes so far. */
export const writes = (s: AppSession) => s.bridge.callsOf("update_setting");

/** The edit button of the transcribe hotkey. */
export const editTranscribe = '[aria-label="Изменить: горячая клавиша записи"]';

/** The Settings screen with the transcribe hotkey's capture dialog open and capture started. */
export async function openCaptureDialog(options: AppOptions = {}): Promise<AppSession> {
  const s = await openApp(options);
  await settingsReady(s);
  await s.page.click(editTranscribe);
  await s.page.waitForSelector('[role="dialog"]');
  await expect.poll(() => s.bridge.listeners("shortcut-capture-event").then((l) => l.length)).toBe(1);
  await expect.poll(() => s.bridge.callsOf("start_shortcut_capture").length).toBe(1);
  return s;
}

/**
 * Presses a key and waits until the page has seen its keydown; gives every
 * keydown that reached the window's listeners as [code, default prevented].
 */
export async function pressSeen(s: AppSession, key: string): Promise<[string, boolean][]> {
  await s.page.evaluate(() => {
    const w = window as unknown as { seen: [string, boolean][] };
    w.seen = [];
    window.addEventListener("keydown", (e) => w.seen.push([e.code, e.defaultPrevented]));
  });
  const seen = () => s.page.evaluate(() => (window as unknown as { seen: [string, boolean][] }).seen);
  await s.page.keyboard.press(key);
  await expect.poll(() => seen().then((all) => all.length)).toBeGreaterThan(0);
  await s.bridge.settle();
  return seen();
}

/** The combination the dialog captured, or null while it waits. */
export const capturedChip = (s: Session) =>
  s.page.evaluate(() => document.querySelector(".hotkey-chip-lg")?.textContent ?? null);

/** Opens the page and then the tab, and waits for its title. */
export async function openTab(tab: string, options: AppOptions = {}): Promise<AppSession> {
  const s = await openApp(options);
  await s.page.click("#tab-" + tab);
  await s.page.waitForSelector(`#panel-${tab} .page-title`);
  return s;
}

/** The texts of the elements matching the selector, in document order. */
export const texts = (s: Session, selector: string) => s.page.$$eval(selector, (all) => all.map((e) => e.textContent));
