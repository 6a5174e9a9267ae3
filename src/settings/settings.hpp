#pragma once
// The user's settings record, its helper types and its defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocarin::settings {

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

// The four hotkeys, each in the hotkey text form (for example "ctrl+alt+z").
struct ShortcutBindings {
  std::string transcribe;
  std::string cancel;
  std::string undo;
  std::string repeat;

  static ShortcutBindings defaults();
  bool operator==(const ShortcutBindings&) const = default;
};

struct Replacement {
  std::string from;
  std::string to;
  bool operator==(const Replacement&) const = default;
};

struct Snippet {
  std::string trigger;
  std::string text;
  bool operator==(const Snippet&) const = default;
};

struct Settings {
  uint32_t schema_version = 1;
  bool start_hidden = false;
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
  std::vector<std::string> custom_words;
  bool append_trailing_space = false;
  std::vector<Replacement> replacements;
  std::vector<Snippet> snippets;
  bool fmt_lists = true;
  ListStyle fmt_list_style = ListStyle::number_dot;
  bool fmt_pause_paragraphs = true;
  float fmt_pause_s = 1.0f;
  bool fmt_cmd_newline = true;
  bool fmt_cmd_paragraph = true;
  uint32_t history_limit = 5;
  uint32_t typing_wpm = 40;
  HistoryRetention history_retention = HistoryRetention::preserve_limit;
  ShortcutBindings bindings = ShortcutBindings::defaults();
  ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
  uint32_t hold_threshold_ms = 300;
  std::string selected_language = "auto";
  bool translate_to_english = false;
  std::string selected_microphone = "default";
  std::optional<uint32_t> selected_channel;
  bool mute_while_recording = false;
  bool keep_microphone_open = false;
  bool audio_feedback = false;
  std::string selected_output_device = "default";
  float audio_feedback_volume = 0.5f;
  std::string selected_model;
  std::string compute_device = "auto";
  bool check_updates = true;

  // A new record holding the built-in defaults.
  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

// A member-wise copy; it shares nothing with its source.
Settings clone_settings(const Settings& settings);

// The compact JSON form: no whitespace, keys in declaration order.
std::string serialize_settings(const Settings& settings);

// The tag lower-cased by the full mapping and cut before its first "_" or
// "-" ("pt-BR" gives "pt"; "-x" gives "").
std::string primary_language_subtag(std::string_view tag);

}  // namespace vocarin::settings
