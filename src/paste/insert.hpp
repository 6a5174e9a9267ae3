// Insertion of a finished text into the target window: the window brought
// back to the front, the modifiers let go, then the text pasted through the
// clipboard (given back afterwards) or typed as Unicode key input, and an
// optional submit key. Every step re-checks that the target is still in
// front and that the dictation was not cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "paste/primitives.hpp"
#include "paste/state.hpp"
#include "settings/settings.hpp"

namespace vocarin::paste {

inline constexpr std::string_view kInsertCancelled = "Вставка отменена";
inline constexpr std::string_view kTargetGoneCopied = "Окно ввода недоступно, текст скопирован в буфер обмена";
inline constexpr std::string_view kForegroundChanged = "Активное окно изменилось, вставка отменена";

// True while the dictation is still the current one.
using IsCurrent = std::function<bool()>;

// The paste chord of a clipboard method (empty for `direct` and `none`).
std::vector<std::uint16_t> paste_chord(settings::PasteMethod method);
// The submit chord; `win_enter` only with the experimental features on.
std::vector<std::uint16_t> submit_chord(settings::AutoSubmitKey key, bool experimental);

// With the trailing space when asked; into the remembered target; kept as
// the last insertion unless the method is `none`.
Result insert_transcript(PasteStateImpl& state, std::string_view text, const settings::Settings& settings,
                         const IsCurrent& is_current);
// `target` 0: the window in front now, without focusing or foreground
// checks.
Result insert_text(const PasteSystem& sys, WindowHandle target, std::string_view text,
                   const settings::Settings& settings, const IsCurrent& is_current);
// Types the text; when that fails, the text goes on the clipboard instead.
Result type_text(const PasteSystem& sys, std::string_view text);
Result check_target_foreground(const PasteSystem& sys, WindowHandle target);
Result check_not_cancelled(const IsCurrent& is_current);
Result restore_clipboard(const PasteSystem& sys, const ClipboardSnapshot& snapshot, bool keep);

}  // namespace vocarin::paste
