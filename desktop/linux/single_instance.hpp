// One running instance per user: the first start holds a lock file and
// listens on a Unix socket in a private folder; a later start hands its
// arguments and working folder to it and ends. Only the same user can
// reach the channel: the folder is 0700 and both ends check the peer's uid.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace desktop::single_instance {

using MessageHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> without it.
std::filesystem::path default_folder(std::string_view identifier);

// The running instance's end of the channel. Messages are handled on a
// listener thread of its own; the handler must hand them on (post).
class Listener {
 public:
  Listener(int lock_fd, int socket_fd, std::filesystem::path socket_path, MessageHandler handler);
  ~Listener();  // stops the thread; the lock goes with the process or here
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  void loop(std::stop_token stop);
  void serve_one(int client);

  int lock_fd_;
  int socket_fd_;
  int wake_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  MessageHandler handler_;
  std::jthread thread_;
};

struct Claim {
  // true: this is the first instance (with a listener unless the folder
  // was unusable); false: the arguments went to the running instance.
  bool first = true;
  std::unique_ptr<Listener> listener;
};

struct Options {
  std::filesystem::path folder;
  std::chrono::milliseconds ack_timeout{2000};
};

// Takes the instance lock, or hands args and cwd to the instance holding
// it. A folder that is not ours or not 0700 is reported on stderr in one
// line and the program starts without the channel.
std::expected<Claim, std::string> claim(const Options& options, const std::vector<std::string>& args,
                                        const std::string& cwd, MessageHandler on_message);

// The process's own arguments (from /proc/self/cmdline) and working folder.
std::vector<std::string> own_arguments();
std::string own_working_folder();

// Largest message frame accepted, in bytes.
inline constexpr std::size_t max_frame = 64 * 1024;

}  // namespace desktop::single_instance
