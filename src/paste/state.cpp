/*
 * Keeps what an insertion needs from the start of the recording and what undo and repeat need
 * after it. Capturing stores the foreground window and its title, and remembering stamps the text
 * with the time and the window then in front. The focus and clock layers are asked before a lock
 * is taken, so a slow platform call does not hold up readers.
 */
#include "paste/state.hpp"

#include "paste/insert.hpp"

namespace vocarin::paste {

PasteStateImpl::PasteStateImpl(PasteSystem system) : system_(std::move(system)) {}

std::expected<void, std::string> PasteStateImpl::insert_transcript(std::string_view text,
                                                                   const settings::Settings& settings,
                                                                   const std::function<bool()>& is_current) {
  return paste::insert_transcript(*this, text, settings, is_current);
}

PasteStateImpl::Inserting::Inserting(PasteStateImpl& state) : state_(state) {
  std::lock_guard lock(state_.inserting_mutex_);
  // A count rather than a flag, so that overlapping insertions keep waiters back until the last
  // one ends.
  ++state_.inserting_;
}

PasteStateImpl::Inserting::~Inserting() {
  {
    std::lock_guard lock(state_.inserting_mutex_);
    --state_.inserting_;
  }
  // Notifies after the mutex is released, so a woken waiter can take it at once.
  state_.inserting_done_.notify_all();
}

void PasteStateImpl::wait_for_insertions() const {
  std::unique_lock lock(inserting_mutex_);
  // The predicate lets an idle state return immediately and absorbs spurious wake-ups. The result
  // is dropped, so a timeout looks like completion.
  inserting_done_.wait_for(lock, kInsertionWait, [&] { return inserting_ == 0; });
}

bool PasteStateImpl::has_last_insertion() const {
  std::lock_guard lock(last_mutex_);
  return last_.has_value();
}

void PasteStateImpl::capture_paste_target() {
  const WindowHandle window = system_.focus->foreground_window();
  {
    std::lock_guard lock(window_mutex_);
    window_ = window;
  }
  // Handle 0 means no window, so no title is asked for and an older one is cleared below.
  std::string title = window == 0 ? std::string() : window_title(system_, window);
  std::lock_guard lock(title_mutex_);
  title_ = title.empty() ? std::nullopt : std::optional<std::string>(std::move(title));
}

std::optional<std::string> PasteStateImpl::paste_target_title() const {
  std::lock_guard lock(title_mutex_);
  return title_;
}

WindowHandle PasteStateImpl::target_window() const {
  std::lock_guard lock(window_mutex_);
  return window_;
}

PasteTarget PasteStateImpl::paste_target() const { return {target_window(), paste_target_title()}; }

void PasteStateImpl::remember_last_insertion(std::string text) {
  const WindowHandle window = system_.focus->foreground_window();
  const auto now = system_.clock->now();
  std::lock_guard lock(last_mutex_);
  last_ = LastInsertion{std::move(text), now, window, false};
}

std::expected<void, std::string> ClipboardImpl::set_clipboard_text(const std::string& text) {
  return paste::set_clipboard_text(system_, text);
}


}  // namespace vocarin::paste
