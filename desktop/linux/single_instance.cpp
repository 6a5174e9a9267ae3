/*
 * An exclusive lock on a file in the private folder decides which process is first; a process that
 * loses connects to the socket beside it and sends one message. claim() covers both roles: the
 * winner replaces the socket and gives both descriptors to a Listener, whose thread serves one
 * client at a time, while the loser goes through hand_over(). A message is a four-byte
 * little-endian length and a JSON body, answered by the single byte 'A'. Both ends move bytes with
 * transfer(), and one deadline spans the header, the body and the answer.
 */
#include "desktop/linux/single_instance.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace desktop::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The code is a parameter because cleanup between the failure and the message, such as close(),
// may overwrite errno.
std::string errno_text(std::string_view what, int code) { return std::format("{}: {}", what, std::strerror(code)); }

// The kernel records these credentials, so they do not depend on anything the peer sends. A failed
// query counts as a foreign peer.
bool peer_is_us(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // sun_path holds 108 bytes on Linux and the copy includes the terminating zero, so 107
  // characters fit and 108 are refused instead of being cut.
  if (text.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll() takes a negative timeout as "wait forever", so a passed deadline must become 0, which
  // checks once and returns.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Reads or writes exactly n bytes before the deadline.
bool transfer(int fd, char* data, std::size_t n, Clock::time_point deadline, bool reading) {
  std::size_t done = 0;
  while (done < n) {
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int r = poll(&p, 1, remaining_ms(deadline));
    // The timeout is computed again on each round, so repeated signals do not extend the wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t k = reading ? recv(fd, data + done, n - done, 0) : send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // For a read, 0 means the peer closed early; data may then hold part of the n bytes.
    if (k <= 0) return false;
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// Checks the folder: created 0700 when missing; ours and 0700 otherwise.
std::expected<void, std::string> private_folder(const fs::path& folder) {
  // An existing entry is accepted here because the checks below decide whether it can be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(folder.string(), errno));
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link under this name fails the folder test even
  // if its target would pass.
  if (lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.string(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::format("{} is not a folder", folder.string()));
  if (st.st_uid != getuid()) return std::unexpected(std::format("{} belongs to another user", folder.string()));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused just like 0755.
  if ((st.st_mode & 07777) != 0700) return std::unexpected(std::format("{} is not private (mode 0700)", folder.string()));
  return {};
}

std::expected<void, std::string> hand_over(const fs::path& socket_path, const std::vector<std::string>& args,
                                           const std::string& cwd, std::chrono::milliseconds timeout) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  // Connecting, sending and waiting for the answer share this time: if connecting takes 300 of
  // 2000 ms, 1700 remain.
  const auto deadline = Clock::now() + timeout;
  int fd = -1;
  // The first instance may hold the lock but not listen yet: retry briefly.
  while (true) {
    // Each attempt gets a new socket, since the state of one whose connect() failed is
    // unspecified.
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket", errno));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    const int code = errno;
    close(fd);
    if (Clock::now() >= deadline) return std::unexpected(errno_text("connect " + socket_path.string(), code));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // This comes before the first write, so the arguments do not go to another user's process.
  if (!peer_is_us(fd)) return std::unexpected(std::string("the running instance belongs to another user"));

  // Linux arguments need not be valid UTF-8, and a strict dump would throw on them; bad bytes are
  // replaced instead.
  std::string body = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
  if (body.size() > max_frame) return std::unexpected(std::string("arguments too long to hand over"));
  const std::uint32_t size = static_cast<std::uint32_t>(body.size());
  // Lowest byte first: a size of 300 (0x12c) becomes 2c 01 00 00, which serve_one() reassembles as
  // 44 + 256.
  char header[4] = {static_cast<char>(size & 0xff), static_cast<char>((size >> 8) & 0xff),
                    static_cast<char>((size >> 16) & 0xff), static_cast<char>((size >> 24) & 0xff)};
  if (!transfer(fd, header, 4, deadline, false) || !transfer(fd, body.data(), body.size(), deadline, false)) {
    return std::unexpected(std::string("the running instance did not take the message"));
  }
  char ack = 0;
  if (!transfer(fd, &ack, 1, deadline, true) || ack != 'A') {
    return std::unexpected(std::string("the running instance did not answer"));
  }
  return {};
}

}  // namespace

fs::path default_folder(std::string_view identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / identifier;
  // /tmp is shared, so the uid keeps users apart: "app.test" for uid 1000 gives
  // /tmp/app.test-1000. An empty or relative XDG_RUNTIME_DIR also ends up here.
  return fs::path("/tmp") / std::format("{}-{}", identifier, getuid());
}

// Each argument in the file ends with a zero byte, so empty arguments survive and no extra one
// appears at the end. The first element is the program name.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string own_working_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::expected<Claim, std::string> claim(const Options& options, const std::vector<std::string>& args,
                                        const std::string& cwd, MessageHandler on_message) {
  if (auto ok = private_folder(options.folder); !ok) {
    std::fprintf(stderr, "single instance: %s; starting without the single-instance channel\n", ok.error().c_str());
    // No lock is taken on this path, so several instances can each be told that they are first.
    return Claim{true, nullptr};
  }
  const fs::path lock_path = options.folder / "lock";
  const fs::path socket_path = options.folder / "socket";
  // The lock belongs to the open file description, so without O_CLOEXEC a program started from
  // here could keep it after this process ends. The file is left in place on purpose: deleting it
  // would let two processes lock different files under one name.
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(errno_text(lock_path.string(), errno));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    close(lock_fd);
    if (code != EWOULDBLOCK) return std::unexpected(errno_text("flock " + lock_path.string(), code));
    // A failed hand-over is reported, but the result is still "not first", because the lock shows
    // that another instance is there.
    if (auto sent = hand_over(socket_path, args, cwd, options.ack_timeout); !sent) {
      std::fprintf(stderr, "single instance: %s\n", sent.error().c_str());
    }
    return Claim{false, nullptr};
  }

  // We hold the lock: any socket left behind is stale.
  auto addr = socket_address(socket_path);
  if (!addr) {
    close(lock_fd);
    return std::unexpected(addr.error());
  }
  // bind() fails on an existing path even when nobody listens. Removing it is allowed only under
  // the lock, or a live instance would lose its socket.
  unlink(socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || listen(fd, 8) != 0) {
    const int code = errno;
    if (fd >= 0) close(fd);
    close(lock_fd);
    return std::unexpected(errno_text("single-instance socket " + socket_path.string(), code));
  }
  chmod(socket_path.c_str(), 0600);
  return Claim{true, std::make_unique<Listener>(lock_fd, fd, socket_path, std::move(on_message))};
}

Listener::Listener(int lock_fd, int socket_fd, fs::path socket_path, MessageHandler handler)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)), handler_(std::move(handler)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // The thread starts last because loop() reads wake_ at once.
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// The thread is joined before the descriptors it polls are closed, so this waits for a running
// handler and must not be called from one. The socket path goes before the lock; in the other
// order a new instance could bind its socket and have it deleted here.
Listener::~Listener() {
  thread_.request_stop();
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  unlink(socket_path_.c_str());
  close(socket_fd_);
  close(lock_fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void Listener::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without the pipe nothing can interrupt the wait, so a 200 ms timeout lets the loop notice a
    // stop request.
    int r = poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_one(client);
    close(client);
  }
}

void Listener::serve_one(int client) {
  if (!peer_is_us(client)) return;
  // A client that connects and stays silent would otherwise hold up the clients queued behind it.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  unsigned char header[4];
  if (!transfer(client, reinterpret_cast<char*>(header), 4, deadline, true)) return;
  // The top byte is widened before the shift, since 0x80 or more shifted by 24 does not fit a
  // signed int.
  const std::size_t size = header[0] | (header[1] << 8) | (header[2] << 16) | (std::size_t(header[3]) << 24);
  // The limit is checked before allocating, as a header can announce almost 4 GiB.
  if (size > max_frame) return;
  std::string body(size, '\0');
  if (!transfer(client, body.data(), size, deadline, true)) return;
  std::vector<std::string> args;
  std::string cwd;
  try {
    auto json = nlohmann::json::parse(body);
    args = json.at("args").get<std::vector<std::string>>();
    cwd = json.at("cwd").get<std::string>();
  } catch (const std::exception&) {
    // Bad JSON, an empty body, a missing key or a wrong type closes the connection without an
    // answer, which the sender reports as a failure.
    return;
  }
  char ack = 'A';
  // The answer goes out before the handler runs, so a slow handler does not use up the sender's
  // timeout. It confirms receipt, not handling.
  transfer(client, &ack, 1, deadline, false);
  if (handler_) {
    try {
      handler_(std::move(args), std::move(cwd));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "single instance: %s\n", e.what());
    }
  }
}

}  // namespace desktop::single_instance
