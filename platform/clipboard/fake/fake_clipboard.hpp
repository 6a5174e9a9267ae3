// A scriptable clipboard for insertion tests: formats and text as a test
// puts them, held open by another program for a time (on a TestClock),
// failures of the allocation, the lock and the hand-over, and a foreign
// write at a chosen moment.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.hpp"

namespace platform::clipboard::fake {

class FakeClipboard final : public ClipboardApi {
 public:
  // `clock` is read by hold_open.
  explicit FakeClipboard(const clock::Clock& clock = clock::boot_clock()) : clock_(clock) {}

  bool open() override;
  void close() override;
  bool empty() override;
  SetResult set_unicode_text(std::u16string_view units) override;
  bool is_unicode_text_available() override;
  int count_formats() override;
  unsigned enum_formats(unsigned format) override;
  std::expected<std::u16string, ReadFailure> get_unicode_text() override;
  std::uint32_t sequence_number() override;
  std::string last_error_text() override;
  std::optional<std::uint64_t> text_requests_answered() override;
  bool answering() override;

  // A foreign write: the formats in order, with the text of CF_UNICODETEXT
  // (with its terminator) when it is among them.
  void put(std::vector<unsigned> formats, std::u16string units = {});
  void put_text(std::u16string text);  // CF_UNICODETEXT, terminated
  // The text as UTF-16 when Unicode text is there.
  std::optional<std::u16string> text() const;
  std::vector<unsigned> formats() const;
  // Another program keeps the clipboard open until the clock passes this.
  void hold_open_until(clock::Instant until);
  void fail_set(SetResult how);
  void fail_empty(bool fail);
  void fail_read(std::optional<ReadFailure> how);
  // Runs once, without the lock, when the sequence number is read for the
  // n-th time (1: the first), e.g. to write as another program.
  void at_sequence_read(int n, std::function<void()> action);
  // Scripts the answers of the request tracking (none: not tracked).
  void set_requests(std::optional<std::uint64_t> answered);
  int opens() const;
  bool is_open() const;

 private:
  const clock::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<unsigned> formats_;
  std::u16string units_;
  std::uint32_t sequence_ = 1;
  bool open_ = false;
  int opens_ = 0;
  clock::Instant held_until_{};
  SetResult set_failure_ = SetResult::ok;
  bool empty_fails_ = false;
  std::optional<ReadFailure> read_failure_;
  int sequence_reads_ = 0, action_at_ = -1;
  std::function<void()> action_;
  std::optional<std::uint64_t> requests_;
};

}  // namespace platform::clipboard::fake
