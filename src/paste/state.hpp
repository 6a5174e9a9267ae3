// The managed state of insertion: the window that was in front when the
// current recording started (with its title, for the recognition prompt)
// and the last inserted text, which undo and repeat work on. Three parts,
// each behind its own mutex; no two are ever held together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "paste/primitives.hpp"
#include "platform/clock/clock.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::paste {

struct PasteTarget {
  WindowHandle window = 0;  // 0: none captured yet
  std::optional<std::string> title;
};

struct LastInsertion {
  std::string text;  // exactly as inserted, a trailing space included
  platform::clock::Instant time;
  WindowHandle window = 0;  // in front right after the insertion
  bool undone = false;
};

class PasteStateImpl final : public PasteState {
 public:
  explicit PasteStateImpl(PasteSystem system);

  bool has_last_insertion() const override;
  // Remembers the foreground window and its title (none when empty).
  void capture_paste_target() override;
  std::optional<std::string> paste_target_title() const override;
  // paste::insert_transcript on this state.
  std::expected<void, std::string> insert_transcript(std::string_view text, const settings::Settings& settings,
                                                     const std::function<bool()>& is_current) override;

  WindowHandle target_window() const;
  PasteTarget paste_target() const;
  // Replaces the last insertion by the text, now, the window in front.
  void remember_last_insertion(std::string text);
  // Runs `fn` on the last insertion with its lock held (undo waits there).
  template <class F>
  auto with_last_insertion(F&& fn) {
    std::lock_guard lock(last_mutex_);
    return fn(last_);
  }

  // An insertion under way, from the first key it sends until it is
  // remembered. The text is in the window before the clipboard is given
  // back, so an undo or a repeat can be pressed in between: they wait for
  // it (at most kInsertionWait) so that they act on this text, not on the
  // one before, which an undo would otherwise mark undone while the new
  // text is then remembered as not undone and a second undo took out
  // the earlier text as well.
  class Inserting {
   public:
    explicit Inserting(PasteStateImpl& state);
    ~Inserting();
    Inserting(const Inserting&) = delete;
    Inserting& operator=(const Inserting&) = delete;

   private:
    PasteStateImpl& state_;
  };
  static constexpr std::chrono::seconds kInsertionWait{10};
  // Returns once no insertion is under way, or after kInsertionWait.
  void wait_for_insertions() const;

  const PasteSystem& system() const { return system_; }

 private:
  const PasteSystem system_;
  mutable std::mutex inserting_mutex_;
  mutable std::condition_variable inserting_done_;
  int inserting_ = 0;
  mutable std::mutex last_mutex_;
  std::optional<LastInsertion> last_;
  mutable std::mutex title_mutex_;
  std::optional<std::string> title_;
  mutable std::mutex window_mutex_;
  WindowHandle window_ = 0;
};

// `Clipboard` for the rest of the application (the history's copy).
class ClipboardImpl final : public Clipboard {
 public:
  explicit ClipboardImpl(PasteSystem system) : system_(std::move(system)) {}
  std::expected<void, std::string> set_clipboard_text(const std::string& text) override;

 private:
  const PasteSystem system_;
};


}  // namespace vocarin::paste
