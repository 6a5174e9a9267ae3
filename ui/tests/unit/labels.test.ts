// The Russian vocabulary of settings: every row has its texts, and every
// option table lists each value of its enumeration once, in the order of
// its select. The values are also written out for the backend round trip
// (ui_labels_roundtrip reads them).
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

import {
  activationLabels,
  autoSubmitKeyLabels,
  chineseScriptLabels,
  clipboardLabels,
  listStyleLabels,
  overlayPositionLabels,
  overlayStyleLabels,
  pasteMethodLabels,
  retentionLabels,
  settingDescriptors,
  unloadTimeoutLabels,
} from "../../src/labels";

const bindings = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "bindings.ts"), "utf8");

// The values of a string union of the generated bindings.
function unionOf(type: string): string[] {
  const match = new RegExp(`export type ${type} =([^;]*);`).exec(bindings);
  if (!match) throw new Error(`bindings.ts has no type ${type}`);
  return [...match[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
}

const rowNames = [
  "selected_microphone", "selected_channel", "microphone_test", "vad_enabled", "window_context",
  "selected_language", "translate_to_english", "model_unload_timeout", "compute_device",
  "filler_word_removal_enabled", "append_trailing_space", "fmt_lists", "fmt_list_style",
  "fmt_pause_paragraphs", "fmt_pause_s", "fmt_cmd_newline", "fmt_cmd_paragraph", "chinese_script",
  "paste_method", "clipboard_handling", "auto_submit", "auto_submit_key", "overlay_style",
  "overlay_show_idle", "overlay_position", "start_hidden", "autostart_enabled", "show_tray_icon",
  "experimental_enabled", "check_updates", "mute_while_recording", "keep_microphone_open",
  "audio_feedback", "selected_output_device", "audio_feedback_volume", "transcribe_binding",
  "cancel_binding", "undo_binding", "repeat_binding", "shortcut_activation", "hold_threshold_ms",
  "history_limit", "history_retention", "typing_wpm",
];

describe("settingDescriptors", () => {
  it("has the 44 rows, each with a label and a description", () => {
    expect(rowNames).toHaveLength(44);
    expect(Object.keys(settingDescriptors).sort()).toEqual([...rowNames].sort());
    for (const [name, row] of Object.entries(settingDescriptors)) {
      expect(row.label.trim(), name).not.toBe("");
      expect(row.description.trim(), name).not.toBe("");
    }
  });

  it("keeps the exact texts of rows whose wording carries quotes and dashes", () => {
    expect(settingDescriptors.filler_word_removal_enabled.label).toBe("Убирать «эээ» и повторы");
    expect(settingDescriptors.history_limit.description).toBe(
      "Число последних диктовок в истории. 0 — не сохранять; закреплённые записи не удаляются.",
    );
    expect(settingDescriptors.fmt_pause_s.label).toBe("Длина паузы для абзаца, с");
  });
});

// [table, settings key, enumeration type, values in the order of the select]
const tables = [
  [unloadTimeoutLabels, "model_unload_timeout", "ModelUnloadTimeout", ["immediately", "min2", "min5", "min10", "min15", "hour1", "never"]],
  [activationLabels, "shortcut_activation", "ShortcutActivation", ["hold_or_toggle", "toggle", "push_to_talk"]],
  [listStyleLabels, "fmt_list_style", "ListStyle", ["number_dot", "number_paren", "dash", "bullet"]],
  [chineseScriptLabels, "chinese_script", "ChineseScript", ["as_transcribed", "simplified", "traditional_tw", "traditional_hk"]],
  [overlayStyleLabels, "overlay_style", "OverlayStyle", ["live", "minimal", "none"]],
  [overlayPositionLabels, "overlay_position", "OverlayPosition", ["bottom", "top"]],
  [pasteMethodLabels, "paste_method", "PasteMethod", ["ctrl_v", "ctrl_shift_v", "shift_insert", "direct", "none"]],
  [clipboardLabels, "clipboard_handling", "ClipboardHandling", ["dont_modify", "copy_to_clipboard"]],
  [autoSubmitKeyLabels, "auto_submit_key", "AutoSubmitKey", ["enter", "ctrl_enter", "win_enter"]],
  [retentionLabels, "history_retention", "HistoryRetention", ["preserve_limit", "never", "days3", "weeks2", "months3"]],
] as const;

describe("option tables", () => {
  it.each(tables)("%#: %s lists each value of its enumeration once, in order", (table, key, type, order) => {
    const values = table.map((o) => o.value as string);
    expect(values, key).toEqual(order);
    expect(new Set(values).size).toBe(values.length);
    expect([...values].sort()).toEqual([...unionOf(type)].sort());
    for (const option of table) expect(option.label.trim()).not.toBe("");
    expect(new Set(table.map((o) => o.label)).size, "labels are distinct").toBe(table.length);
  });

  it("writes every option value with its key for the backend round trip", () => {
    const out = process.env.VOCARIN_UI_OPTIONS;
    if (!out) return; // only under ctest, which reads the file back
    const rows = tables.flatMap(([table, key]) => table.map((o) => ({ key, value: o.value })));
    mkdirSync(dirname(out), { recursive: true });
    writeFileSync(out, JSON.stringify(rows, null, 2) + "\n");
    expect(rows).toHaveLength(tables.reduce((n, [t]) => n + t.length, 0));
  });
});
