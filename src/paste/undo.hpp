// Undo and repeat of the last insertion, the bodies of the undo and repeat
// shortcuts: undo sends Ctrl+Z to the window that got the last insertion,
// once and within two minutes; repeat inserts the last text again into the
// window in front now.
#pragma once

#include <chrono>
#include <string_view>

#include "desktop/app.hpp"
#include "paste/insert.hpp"
#include "paste/state.hpp"

namespace vocarin::paste {

inline constexpr std::chrono::seconds kUndoWindow{120};
inline constexpr std::string_view kNothingToUndo = "Нечего отменять";
inline constexpr std::string_view kAlreadyUndone = "Последняя вставка уже отменена";
inline constexpr std::string_view kUndoTooLate = "Со вставки прошло слишком много времени";
inline constexpr std::string_view kOtherWindow = "Активно другое окно: вернитесь туда, куда вставляли";
inline constexpr std::string_view kNothingToRepeat = "Нет текста для повторной вставки";

// Holds the last-insertion lock throughout, its waits included.
Result undo_last_insertion(PasteStateImpl& state);
Result repeat_last_insertion(PasteStateImpl& state, const settings::Settings& settings);

// The body of the thread the shortcut service starts for the undo (false)
// or repeat (true) binding: a failure is shown in the overlay.
void shortcut_action_thread(const desktop::AppHandle& app, bool repeat);

}  // namespace vocarin::paste
