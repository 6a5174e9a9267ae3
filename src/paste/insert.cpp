/*
 * Puts a text into the target window, by clipboard and key chord or by typing it, and can then
 * press a submit key. The target's focus and the cancel state are checked again after waits, since
 * either can change meanwhile. The clipboard way saves the old content, sets the text, sends the
 * chord, waits for the target to read and then restores. A step that fails ends the insertion with
 * its error.
 */
#include "paste/insert.hpp"

#include <format>

#include "platform/input/vk.hpp"

namespace vocarin::paste {
namespace {

namespace in = platform::input;
using namespace std::chrono_literals;
using settings::ClipboardHandling;
using settings::PasteMethod;

constexpr auto kPasteSettle = 250ms;
// X11 hands the text over only when the target asks for it: a target that
// has not asked within the settle gets this much longer, and the clipboard
// is never given back while an answer is under way.
constexpr auto kRequestWait = 750ms;
// An upper bound, so that a target which never finishes reading cannot hold up the insertion for
// good.
constexpr auto kAnswerWait = 5s;
constexpr auto kPoll = 20ms;
constexpr auto kSubmitPause = 80ms;

void wait_for_paste_request(const PasteSystem& sys) {
  auto& clip = *sys.clipboard;
  // Only a count of exactly zero starts the extra wait. No value, or a request already answered,
  // goes straight on.
  if (auto answered = clip.text_requests_answered(); answered && *answered == 0) {
    const auto deadline = sys.clock->now() + kRequestWait;
    while (sys.clock->now() < deadline) {
      sys.sleeper->sleep_for(kPoll);
      if (auto now = clip.text_requests_answered(); !now || *now > 0) break;
    }
  }
  const auto deadline = sys.clock->now() + kAnswerWait;
  while (clip.answering() && sys.clock->now() < deadline) sys.sleeper->sleep_for(kPoll);
}

Result paste(const PasteSystem& sys, WindowHandle target, std::string_view text, const settings::Settings& settings,
             const IsCurrent& is_current, const ClipboardSnapshot& snapshot) {
  const bool keep = settings.clipboard_handling == ClipboardHandling::copy_to_clipboard;
  if (auto set = set_clipboard_text(sys, text); !set) return set;
  auto check = check_target_foreground(sys, target);
  if (check) check = check_not_cancelled(is_current);
  if (!check) {
    // No key has been sent yet, so the old content can go back at once. If that fails too, its
    // error is returned in place of the first one.
    if (auto restored = restore_clipboard(sys, snapshot, keep); !restored) return restored;
    return check;
  }
  // Read after the text was set and before the chord: a different number later means that
  // something else has written to the clipboard, and restoring would destroy it.
  const std::uint32_t sequence = sys.clipboard->sequence_number();
  if (auto sent = send_key_chord(sys, paste_chord(settings.paste_method)); !sent) return sent;
  sys.sleeper->sleep_for(kPasteSettle);
  wait_for_paste_request(sys);
  if (keep) return {};
  if (sys.clipboard->sequence_number() != sequence) return {};  // written meanwhile: left alone
  return restore_clipboard(sys, snapshot, false);
}

}  // namespace

std::vector<std::uint16_t> paste_chord(PasteMethod method) {
  switch (method) {
    case PasteMethod::ctrl_v: return {in::VK_CONTROL, in::VK_V};
    case PasteMethod::ctrl_shift_v: return {in::VK_CONTROL, in::VK_SHIFT, in::VK_V};
    case PasteMethod::shift_insert: return {in::VK_SHIFT, in::VK_INSERT};
    case PasteMethod::direct:
    case PasteMethod::none: break;
  }
  // insert_text handles direct and none before it gets to the chord, so paste does not meet this
  // empty result.
  return {};
}

std::vector<std::uint16_t> submit_chord(settings::AutoSubmitKey key, bool experimental) {
  switch (key) {
    case settings::AutoSubmitKey::ctrl_enter: return {in::VK_CONTROL, in::VK_RETURN};
    case settings::AutoSubmitKey::win_enter:
      // Without the experimental setting this key falls back to plain Enter.
      if (experimental) return {in::VK_LWIN, in::VK_RETURN};
      break;
    case settings::AutoSubmitKey::enter: break;
  }
  return {in::VK_RETURN};
}

Result insert_transcript(PasteStateImpl& state, std::string_view text, const settings::Settings& settings,
                         const IsCurrent& is_current) {
  std::string to_insert(text);
  // An empty text gets no space, so it still counts as empty below and nothing is inserted.
  if (settings.append_trailing_space && !to_insert.empty()) to_insert += ' ';
  if (to_insert.empty()) return {};
  PasteStateImpl::Inserting under_way(state);
  if (auto inserted = insert_text(state.system(), state.target_window(), to_insert, settings, is_current); !inserted)
    return inserted;
  // With none the text is not entered into a window, so it is not remembered. The move has to come
  // after insert_text, which only views the string.
  if (settings.paste_method != PasteMethod::none) state.remember_last_insertion(std::move(to_insert));
  return {};
}

Result insert_text(const PasteSystem& sys, WindowHandle target, std::string_view text,
                   const settings::Settings& settings, const IsCurrent& is_current) {
  if (auto current = check_not_cancelled(is_current); !current) return current;
  if (settings.paste_method == PasteMethod::none) {
    if (settings.clipboard_handling == ClipboardHandling::copy_to_clipboard) return set_clipboard_text(sys, text);
    return {};
  }
  // A target of 0 means no particular window: there is nothing to focus, and the foreground checks
  // pass. When focusing fails the text is copied, yet the call still returns an error because
  // nothing was inserted.
  if (target != 0 && !focus_target_window(sys, target)) {
    if (auto copied = set_clipboard_text(sys, text); !copied)
      return std::unexpected(std::format("Окно ввода недоступно; текст также не удалось скопировать: {}", copied.error()));
    return std::unexpected(std::string(kTargetGoneCopied));
  }
  // A modifier still held down would join the chord and turn it into another shortcut. The wait
  // takes time, hence the two checks after it.
  wait_modifiers_released(sys);
  if (auto front = check_target_foreground(sys, target); !front) return front;
  if (auto current = check_not_cancelled(is_current); !current) return current;

  if (settings.paste_method == PasteMethod::direct) {
    if (auto typed = type_text(sys, text); !typed) return typed;
  } else {
    auto snapshot = save_clipboard(sys);
    if (!snapshot) return std::unexpected(snapshot.error());
    const bool other = std::holds_alternative<ClipboardSnapshot::Other>(snapshot->value);
    // With copy_to_clipboard nothing has to be given back, so such content does not prevent
    // pasting.
    if (other && settings.clipboard_handling == ClipboardHandling::dont_modify) {
      // What cannot be given back is not replaced: the text is typed.
      if (auto typed = type_text(sys, text); !typed) return typed;
    } else if (auto pasted = paste(sys, target, text, settings, is_current, *snapshot); !pasted) {
      return pasted;
    }
  }

  if (settings.auto_submit) {
    sys.sleeper->sleep_for(kSubmitPause);
    // Focus may have moved during the pause, and the submit key would then go to another window.
    if (auto front = check_target_foreground(sys, target); !front) return front;
    if (auto current = check_not_cancelled(is_current); !current) return current;
    if (auto sent = send_key_chord(sys, submit_chord(settings.auto_submit_key, settings.experimental_enabled)); !sent)
      return sent;
  }
  return {};
}

// Copying is the fallback when typing fails. Even a successful copy ends in an error, whose
// message says where the text is now.
Result type_text(const PasteSystem& sys, std::string_view text) {
  auto typed = type_text_unicode(sys, text);
  if (typed) return typed;
  if (auto copied = set_clipboard_text(sys, text); !copied)
    return std::unexpected(std::format("{}; текст также не удалось скопировать: {}", typed.error(), copied.error()));
  return std::unexpected(std::format("{}. Текст скопирован в буфер обмена", typed.error()));
}

Result check_target_foreground(const PasteSystem& sys, WindowHandle target) {
  if (target == 0 || sys.focus->foreground_window() == target) return {};
  return std::unexpected(std::string(kForegroundChanged));
}

Result check_not_cancelled(const IsCurrent& is_current) {
  if (is_current()) return {};
  return std::unexpected(std::string(kInsertCancelled));
}

Result restore_clipboard(const PasteSystem& sys, const ClipboardSnapshot& snapshot, bool keep) {
  if (keep) return {};
  if (const auto* text = std::get_if<ClipboardSnapshot::Text>(&snapshot.value)) return set_clipboard_text(sys, text->text);
  // With no earlier text to put back, clearing keeps the inserted text from staying on the
  // clipboard.
  return clear_clipboard(sys);
}

}  // namespace vocarin::paste
