/*
 * Keeps a clipboard in memory behind one mutex, so that a test can play both the program using it
 * and a foreign one writing to it. The content is a list of format ids plus UTF-16 units;
 * emptying, setting and putting replace it and raise the sequence number, which is how a caller
 * notices a change. Scripted failures are checked before the content is touched, so a failed call
 * leaves content and number as they were.
 */
#include "platform/clipboard/fake/fake_clipboard.hpp"

#include <algorithm>

namespace platform::clipboard::fake {

bool FakeClipboard::open() {
  std::lock_guard lock(mutex_);
  // Opening works again at exactly held_until_, not just after it. Refused tries are not counted
  // in opens_.
  if (open_ || clock_.now() < held_until_) return false;
  open_ = true;
  ++opens_;
  return true;
}

void FakeClipboard::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool FakeClipboard::empty() {
  std::lock_guard lock(mutex_);
  if (empty_fails_) return false;
  formats_.clear();
  units_.clear();
  ++sequence_;
  return true;
}

SetResult FakeClipboard::set_unicode_text(std::u16string_view units) {
  std::lock_guard lock(mutex_);
  if (set_failure_ != SetResult::ok) return set_failure_;
  formats_ = {CF_UNICODETEXT};
  units_ = std::u16string(units);
  ++sequence_;
  return SetResult::ok;
}

bool FakeClipboard::is_unicode_text_available() {
  std::lock_guard lock(mutex_);
  return std::find(formats_.begin(), formats_.end(), CF_UNICODETEXT) != formats_.end();
}

int FakeClipboard::count_formats() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(formats_.size());
}

unsigned FakeClipboard::enum_formats(unsigned format) {
  std::lock_guard lock(mutex_);
  if (format == 0) return formats_.empty() ? 0 : formats_.front();
  auto it = std::find(formats_.begin(), formats_.end(), format);
  // With formats {13, 49152}, asking after 13 gives 49152 and asking after 49152 gives 0. An id
  // that is not in the list gives 0 too.
  if (it == formats_.end() || ++it == formats_.end()) return 0;
  return *it;
}

std::expected<std::u16string, ReadFailure> FakeClipboard::get_unicode_text() {
  std::lock_guard lock(mutex_);
  if (read_failure_) return std::unexpected(*read_failure_);
  if (std::find(formats_.begin(), formats_.end(), CF_UNICODETEXT) == formats_.end())
    return std::unexpected(ReadFailure::get_failed);
  return units_;
}

std::uint32_t FakeClipboard::sequence_number() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // The action is moved out and run after the lock is released, because it may call put(), which
    // takes the same non-recursive mutex. The number is read under a second lock, so it already
    // includes what the action wrote.
    if (++sequence_reads_ == action_at_) action = std::move(action_);
  }
  if (action) action();
  std::lock_guard lock(mutex_);
  return sequence_;
}

std::string FakeClipboard::last_error_text() { return "Отказано в доступе. (5)"; }

std::optional<std::uint64_t> FakeClipboard::text_requests_answered() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeClipboard::answering() { return false; }

void FakeClipboard::put(std::vector<unsigned> formats, std::u16string units) {
  std::lock_guard lock(mutex_);
  formats_ = std::move(formats);
  units_ = std::move(units);
  ++sequence_;
}

void FakeClipboard::put_text(std::u16string text) {
  text.push_back(u'\0');
  put({CF_UNICODETEXT}, std::move(text));
}

std::optional<std::u16string> FakeClipboard::text() const {
  std::lock_guard lock(mutex_);
  if (std::find(formats_.begin(), formats_.end(), CF_UNICODETEXT) == formats_.end()) return std::nullopt;
  // Without a zero unit find gives npos, and substr then returns everything.
  return units_.substr(0, units_.find(u'\0'));
}

std::vector<unsigned> FakeClipboard::formats() const {
  std::lock_guard lock(mutex_);
  return formats_;
}

void FakeClipboard::hold_open_until(clock::Instant until) {
  std::lock_guard lock(mutex_);
  held_until_ = until;
}

void FakeClipboard::fail_set(SetResult how) {
  std::lock_guard lock(mutex_);
  set_failure_ = how;
}

void FakeClipboard::fail_empty(bool fail) {
  std::lock_guard lock(mutex_);
  empty_fails_ = fail;
}

void FakeClipboard::fail_read(std::optional<ReadFailure> how) {
  std::lock_guard lock(mutex_);
  read_failure_ = how;
}

void FakeClipboard::at_sequence_read(int n, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Counted from the reads made so far: after 3 reads, n = 1 stores 4, so the next read fires.
  action_at_ = sequence_reads_ + n;
  action_ = std::move(action);
}

void FakeClipboard::set_requests(std::optional<std::uint64_t> answered) {
  std::lock_guard lock(mutex_);
  requests_ = answered;
}

int FakeClipboard::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool FakeClipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace platform::clipboard::fake
