// The managed state of insertion: the window that was in front when the
// current recording started (with its title, for the recognition prompt)
// and the last inserted text, which undo and repeat work on. Three parts,
// each behind its own mutex; no two are ever held together.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/setup.hpp"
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

  const PasteSystem& system() const { return system_; }

 private:
  const PasteSystem system_;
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

// Fills the `paste_state` and `clipboard` slots over `system` (the X11
// layers when none is given).
void add_paste_providers(Providers& providers, std::optional<PasteSystem> system = std::nullopt);

}  // namespace vocarin::paste
