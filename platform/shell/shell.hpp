// Opening addresses and folders with the desktop's own handler. The Linux
// backing spawns `xdg-open` with an argument vector (never a shell),
// detached: a waiter thread reaps it. Only a failed spawn is a failure.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// The Linux backing, one process-wide instance.
Shell& real_shell();

// Starts argv[0] (looked up in PATH) with argv and does not wait for it; a
// thread of its own reaps it. Fails with the system's text when it cannot
// be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Records every call; fails every call with the given text when set.
class FakeShell : public Shell {
 public:
  struct Call {
    std::string kind;  // "url" or "folder"
    std::string target;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
  std::vector<Call> calls() const;
  void fail_with(std::optional<std::string> error);

 private:
  std::expected<void, std::string> record(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> error_;
};

}  // namespace platform::shell
