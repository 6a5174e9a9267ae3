/*
 * Defines the settings record and describes it a second time for the JSON code. A field exists in
 * two places: as a member with its default, and as an entry in a VOC_RECORD list. The reader walks
 * that list to match object keys or array positions to members, starting from the defaults, so a
 * field that is missing in the input keeps the default given here. The defaults must themselves
 * satisfy normalisation, which falls back on several of them.
 */
#pragma once
// The user's settings record, its helper types and its defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/wire/record.hpp"

namespace vocarin::settings {

// In each of these enumerations the first name has the value 0 and is also the default in
// `Settings`, which is why min5 stands ahead of immediately. A new name put in front would break
// that match.
enum class OverlayStyle { live, minimal, none };
enum class OverlayPosition { bottom, top };
enum class ModelUnloadTimeout { min5, immediately, min2, min10, min15, hour1, never };
enum class PasteMethod { ctrl_v, direct, none, ctrl_shift_v, shift_insert };
enum class ClipboardHandling { dont_modify, copy_to_clipboard };
enum class AutoSubmitKey { enter, ctrl_enter, win_enter };
enum class ChineseScript { as_transcribed, simplified, traditional_tw, traditional_hk };
enum class HistoryRetention { preserve_limit, never, days3, weeks2, months3 };
enum class ListStyle { number_dot, number_paren, dash, bullet };
enum class ShortcutActivation { hold_or_toggle, toggle, push_to_talk };

// These lists tie each enumerator to its text in the JSON. Changing a text means that a record
// holding the old one is no longer read, so add names but leave existing ones as they are.
VOC_ENUM(OverlayStyle, "src/settings", "",
         (live, "live", ""), (minimal, "minimal", ""), (none, "none", ""))
VOC_ENUM(OverlayPosition, "src/settings", "", (bottom, "bottom", ""), (top, "top", ""))
VOC_ENUM(ModelUnloadTimeout, "src/settings", "",
         (min5, "min5", ""), (immediately, "immediately", ""), (min2, "min2", ""),
         (min10, "min10", ""), (min15, "min15", ""), (hour1, "hour1", ""), (never, "never", ""))
VOC_ENUM(PasteMethod, "src/settings", "",
         (ctrl_v, "ctrl_v", ""), (direct, "direct", ""), (none, "none", ""),
         (ctrl_shift_v, "ctrl_shift_v", ""), (shift_insert, "shift_insert", ""))
VOC_ENUM(ClipboardHandling, "src/settings", "",
         (dont_modify, "dont_modify", ""), (copy_to_clipboard, "copy_to_clipboard", ""))
VOC_ENUM(AutoSubmitKey, "src/settings", "",
         (enter, "enter", ""), (ctrl_enter, "ctrl_enter", ""), (win_enter, "win_enter", ""))
VOC_ENUM(ChineseScript, "src/settings", "",
         (as_transcribed, "as_transcribed", ""), (simplified, "simplified", ""),
         (traditional_tw, "traditional_tw", ""), (traditional_hk, "traditional_hk", ""))
VOC_ENUM(HistoryRetention, "src/settings", "",
         (preserve_limit, "preserve_limit", ""), (never, "never", ""), (days3, "days3", ""),
         (weeks2, "weeks2", ""), (months3, "months3", ""))
VOC_ENUM(ListStyle, "src/settings", "",
         (number_dot, "number_dot", ""), (number_paren, "number_paren", ""), (dash, "dash", ""),
         (bullet, "bullet", ""))
VOC_ENUM(ShortcutActivation, "src/settings", "",
         (hold_or_toggle, "hold_or_toggle", ""), (toggle, "toggle", ""),
         (push_to_talk, "push_to_talk", ""))

// The four hotkeys, each in the hotkey text form (for example "ctrl+alt+z").
struct ShortcutBindings {
  // The members carry no defaults of their own: a plain ShortcutBindings{} holds four empty texts,
  // and defaults() is what fills them.
  std::string transcribe;
  std::string cancel;
  std::string undo;
  std::string repeat;

  static ShortcutBindings defaults();
  // Decides whether a settings change re-registers the hotkeys. Texts are compared exactly, so
  // going from "F9" to "f9" counts as a change.
  bool operator==(const ShortcutBindings&) const = default;
};

// The order matters for the array form: ["F8", "F10"] sets transcribe and cancel, and leaves undo
// and repeat at their defaults.
VOC_RECORD(ShortcutBindings, "src/settings", "",
           VOC_FIELD(transcribe, ""), VOC_FIELD(cancel, ""),
           VOC_FIELD(undo, "Ctrl+Z in the window that received the last paste."),
           VOC_FIELD(repeat, "Paste the last dictation again."))

struct Replacement {
  // After normalisation it is not empty, is at most 200 code points long and is unique in the list
  // regardless of case.
  std::string from;
  // May be empty; normalisation limits it to the same length as `from`.
  std::string to;
  bool operator==(const Replacement&) const = default;
};

VOC_RECORD(Replacement, "src/settings",
           "Auto-replacement rule: the whole word `from`, in any letter case, becomes `to`.",
           VOC_FIELD(from, ""), VOC_FIELD(to, ""))

struct Snippet {
  // After normalisation it is not empty, is at most 60 code points long and is unique regardless
  // of case.
  std::string trigger;
  // Limited to 5000 code points; a snippet whose text is blank is dropped from the list.
  std::string text;
  bool operator==(const Snippet&) const = default;
};

VOC_RECORD(Snippet, "src/settings",
           "Template expanded by the exact phrase or by `шаблоны <trigger>`.",
           VOC_FIELD(trigger, ""), VOC_FIELD(text, ""))

struct Settings {
  // Not a user choice: update_setting_impl refuses to change it and normalisation overwrites it,
  // whatever was read.
  uint32_t schema_version = 1;
  // Cleared by normalisation when show_tray_icon is false.
  bool start_hidden = false;
  // The system's autostart entry is brought in line before the record is saved, and put back if
  // saving fails.
  bool autostart_enabled = false;
  bool show_tray_icon = true;
  OverlayStyle overlay_style = OverlayStyle::live;
  OverlayPosition overlay_position = OverlayPosition::bottom;
  bool overlay_show_idle = true;
  bool window_context = true;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::min5;
  bool experimental_enabled = false;
  PasteMethod paste_method = PasteMethod::ctrl_v;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  bool vad_enabled = true;
  bool filler_word_removal_enabled = true;
  ChineseScript chinese_script = ChineseScript::as_transcribed;
  // At most 500 words, in the order given, without duplicates in any letter case.
  std::vector<std::string> custom_words;
  bool append_trailing_space = false;
  std::vector<Replacement> replacements;
  std::vector<Snippet> snippets;
  bool fmt_lists = true;
  ListStyle fmt_list_style = ListStyle::number_dot;
  bool fmt_pause_paragraphs = true;
  // Kept between 1 and 10 seconds, so the default is also the shortest pause.
  float fmt_pause_s = 1.0f;
  bool fmt_cmd_newline = true;
  bool fmt_cmd_paragraph = true;
  // Capped at 1000.
  uint32_t history_limit = 5;
  // Kept between 10 and 200, which also rules out a zero for code that divides by it.
  uint32_t typing_wpm = 40;
  HistoryRetention history_retention = HistoryRetention::preserve_limit;
  // The explicit initialiser is needed, because a default-built ShortcutBindings has empty
  // hotkeys.
  ShortcutBindings bindings = ShortcutBindings::defaults();
  ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
  // In milliseconds, kept between 150 and 1000.
  uint32_t hold_threshold_ms = 300;
  // A blank value returns to "auto"; other texts are only trimmed, not checked against a list of
  // languages.
  std::string selected_language = "auto";
  bool translate_to_english = false;
  std::string selected_microphone = "default";
  // No value differs from channel 0. Normalisation leaves this field alone, so a number read here
  // may not exist on the chosen microphone.
  std::optional<uint32_t> selected_channel;
  bool mute_while_recording = false;
  bool keep_microphone_open = false;
  bool audio_feedback = false;
  std::string selected_output_device = "default";
  // Runs from 0 to 1; a value that is not finite returns to 0.5.
  float audio_feedback_volume = 0.5f;
  // Empty by default and allowed to stay so, unlike the device names, which fall back to
  // "default".
  std::string selected_model;
  // Holds "auto", "cpu" or a well-formed kind:identifier key. The check covers the form only, so
  // the device named may be absent.
  std::string compute_device = "auto";
  bool check_updates = true;

  // A new record holding the built-in defaults.
  static Settings defaults();
  // The float members make a record holding a NaN unequal even to its own copy; normalisation
  // removes such values.
  bool operator==(const Settings&) const = default;
};

// The order here is the position of each value in the array form, so a field inserted in the
// middle shifts the meaning of the values after it; append new ones at the end. A member left out
// of this list would not be read, and would keep its default after each load. The limit of 45
// values named in the reader's header is the length of this list.
VOC_RECORD(Settings, "src/settings", "",
           VOC_FIELD(schema_version, ""),
           VOC_FIELD(start_hidden, ""),
           VOC_FIELD(autostart_enabled, ""),
           VOC_FIELD(show_tray_icon, ""),
           VOC_FIELD(overlay_style, ""),
           VOC_FIELD(overlay_position, ""),
           VOC_FIELD(overlay_show_idle, "Show the \"ready\" pill (collapsing to a bar) while idle."),
           VOC_FIELD(window_context, "Give the model the title of the active window as context."),
           VOC_FIELD(model_unload_timeout, ""),
           VOC_FIELD(experimental_enabled, ""),
           VOC_FIELD(paste_method, ""),
           VOC_FIELD(clipboard_handling, ""),
           VOC_FIELD(auto_submit, ""),
           VOC_FIELD(auto_submit_key, ""),
           VOC_FIELD(vad_enabled, ""),
           VOC_FIELD(filler_word_removal_enabled, ""),
           VOC_FIELD(chinese_script, ""),
           VOC_FIELD(custom_words, ""),
           VOC_FIELD(append_trailing_space, ""),
           VOC_FIELD(replacements, ""),
           VOC_FIELD(snippets, ""),
           VOC_FIELD(fmt_lists, ""),
           VOC_FIELD(fmt_list_style, ""),
           VOC_FIELD(fmt_pause_paragraphs, ""),
           VOC_FIELD(fmt_pause_s, "Pause (seconds) that starts a new paragraph between recognized parts."),
           VOC_FIELD(fmt_cmd_newline, ""),
           VOC_FIELD(fmt_cmd_paragraph, ""),
           VOC_FIELD(history_limit, "Dictations kept in history; 0 = do not save."),
           VOC_FIELD(typing_wpm, "Typing speed (words per minute) for the time-saved statistic."),
           VOC_FIELD(history_retention, ""),
           VOC_FIELD(bindings, ""),
           VOC_FIELD(shortcut_activation, ""),
           VOC_FIELD(hold_threshold_ms, ""),
           VOC_FIELD(selected_language, ""),
           VOC_FIELD(translate_to_english, ""),
           VOC_FIELD(selected_microphone, ""),
           VOC_FIELD(selected_channel, ""),
           VOC_FIELD(mute_while_recording, ""),
           VOC_FIELD(keep_microphone_open,
                     "Keep the microphone open between recordings: no start delay on\n"
                     "Bluetooth headsets, but Windows shows the microphone as in use."),
           VOC_FIELD(audio_feedback, ""),
           VOC_FIELD(selected_output_device, ""),
           VOC_FIELD(audio_feedback_volume, ""),
           VOC_FIELD(selected_model, "Catalog id or custom:<file>; empty = none selected yet."),
           VOC_FIELD(compute_device,
                     "\"auto\" (GPU if there is one, else CPU), \"cpu\", or a device key from the device list."),
           VOC_FIELD(check_updates, "Look for a new version after start and then once a day."))

// A member-wise copy; it shares nothing with its source.
Settings clone_settings(const Settings& settings);

// The compact JSON form: no whitespace, keys in declaration order.
std::string serialize_settings(const Settings& settings);

// The tag lower-cased by the full mapping and cut before its first "_" or
// "-" ("pt-BR" gives "pt"; "-x" gives "").
std::string primary_language_subtag(std::string_view tag);

}  // namespace vocarin::settings
