/*
 * Drives PulseAudio through the pactl, paplay and pulseaudio programs, and makes test tones with
 * sox. A virtual microphone is one or two loaded modules whose indices its object keeps, with -1
 * for "not loaded", so that cleaning up after a failed load or an earlier remove() does nothing. A
 * constructor that cannot load a module returns early and leaves ok() false, so tests ask ok()
 * before they use the object. The server address given to a paced microphone goes with every later
 * command for it, playback included.
 */
#include "kit/audio/audio_kit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <format>
#include <thread>

namespace testkit::audio {
namespace {

std::vector<std::string> with_server(std::vector<std::string> argv, const std::string& server) {
  // The option goes right after the program name, so argv must hold at least that: {"pactl",
  // "info"} becomes pactl --server=... info.
  if (!server.empty()) argv.insert(argv.begin() + 1, "--server=" + server);
  return argv;
}

// Strips the newline that ends pactl's output; with it, a device name would never compare equal to
// the one that was set.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string unique_name(const std::string& base) {
  return std::format("{}_{}", base, static_cast<long>(getpid()));
}

bool make_tone(const std::filesystem::path& wav, double hz, std::uint32_t rate, int channels,
               double seconds, double amplitude) {
  return run_command({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                      "-b", "16", wav.string(), "synth", std::format("{}", seconds), "sine",
                      std::format("{}", hz), "vol", std::format("{}", amplitude)}) == 0;
}

int pactl(const std::vector<std::string>& args, std::string* out, const std::string& server) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(with_server(argv, server), out);
}

int load_module(const std::vector<std::string>& args, const std::string& server) {
  std::vector<std::string> a{"load-module"};
  a.insert(a.end(), args.begin(), args.end());
  std::string out;
  if (pactl(a, &out, server) != 0) return -1;
  try {
    // stoi stops at the newline after the index, so "23\n" gives 23. Output without a number makes
    // it throw, which the handler turns into -1.
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

void unload_module(int index, const std::string& server) {
  if (index >= 0) pactl({"unload-module", std::to_string(index)}, nullptr, server);
}

bool set_default_source(const std::string& name, const std::string& server) {
  return pactl({"set-default-source", name}, nullptr, server) == 0;
}

bool set_default_sink(const std::string& name, const std::string& server) {
  return pactl({"set-default-sink", name}, nullptr, server) == 0;
}

std::string default_source(const std::string& server) {
  std::string out;
  pactl({"get-default-source"}, &out, server);
  return trim(out);
}

std::string default_sink(const std::string& server) {
  std::string out;
  pactl({"get-default-sink"}, &out, server);
  return trim(out);
}

PacedMic::PacedMic(std::string name, std::string description, std::uint32_t rate, int channels,
                   const std::string& server)
    : name_(std::move(name)), server_(server) {
  const std::string feed = name_ + "_feed";
  sink_module_ = load_module({"module-null-sink", "sink_name=" + feed,
                              "rate=" + std::to_string(rate),
                              "channels=" + std::to_string(channels)},
                             server_);
  // Without the feed sink there is no monitor to remap; source_module_ stays -1.
  if (sink_module_ < 0) return;
  // For the name "mic" the sink is "mic_feed", its monitor "mic_feed.monitor" and the source
  // "mic". Recorders open the last one, while play() feeds the first.
  source_module_ = load_module(
      {"module-remap-source", "master=" + feed + ".monitor", "source_name=" + name_,
       "channels=" + std::to_string(channels), "rate=" + std::to_string(rate),
       "source_properties=device.description=" + description},
      server_);
}

PacedMic::~PacedMic() {
  // Takes things down in the reverse order of their building: the player writes to the sink, and
  // the source reads the sink's monitor, so the sink goes last.
  player_.stop();
  remove();
  unload_module(sink_module_, server_);
}

bool PacedMic::play(const std::filesystem::path& wav) {
  // Returns once the player has started, not when the file has ended; wait_played() waits for
  // that.
  player_ = ChildProcess(with_server({"paplay", "--device=" + name_ + "_feed", wav.string()}, server_));
  return player_.running();
}

void PacedMic::wait_played() { player_.wait(); }

void PacedMic::remove() {
  unload_module(source_module_, server_);
  source_module_ = -1;
}

UnpacedMic::UnpacedMic(std::string name, std::uint32_t rate, int channels) : name_(std::move(name)) {
  pipe_ = std::filesystem::temp_directory_path() / (name_ + ".pipe");
  // Clears a file left under the same name, so that the module sets up a fresh pipe.
  std::filesystem::remove(pipe_);
  // The float32le format lets write() send the bytes of its floats unchanged.
  module_ = load_module({"module-pipe-source", "source_name=" + name_, "file=" + pipe_.string(),
                         "format=float32le", "rate=" + std::to_string(rate),
                         "channels=" + std::to_string(channels),
                         "source_properties=device.description=" + name_});
  // The load must come first: opening a FIFO for writing only, without blocking, fails while
  // nobody reads it.
  if (module_ < 0) return;
  // The daemon holds the reading end; open ours without blocking.
  fd_ = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

UnpacedMic::~UnpacedMic() {
  remove();
  std::filesystem::remove(pipe_);
}

bool UnpacedMic::write(const std::vector<float>& samples) {
  if (fd_ < 0) return false;
  const char* p = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(float);
  // One write may take just part of the buffer, so the pointer and the count move on by what was
  // accepted until nothing is left.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The pipe is full. Waiting and trying again makes the call last until the daemon has taken
      // enough, so the reader sets the pace.
      if (errno == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void UnpacedMic::remove() {
  if (fd_ >= 0) close(fd_);
  // Both handles are reset so that the destructor, which calls remove() again, neither closes a
  // reused descriptor nor unloads the module twice.
  fd_ = -1;
  unload_module(module_);
  module_ = -1;
}

SecondDaemon::SecondDaemon() {
  char tmpl[] = "/tmp/vocarin-pulse2.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  const std::string socket = (dir_ / "native").string();
  server_ = "unix:" + socket;
  // Its own runtime and state folders, so it never meets the run's daemon.
  const std::string runtime = (dir_ / "runtime").string();
  std::filesystem::create_directories(runtime);
  const char* old = std::getenv("PULSE_RUNTIME_PATH");
  // Copied into a string because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // The child inherits the environment as it is when started, so both variables are changed just
  // before that and put back just after. The environment belongs to the whole process: no other
  // thread may use it meanwhile.
  setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
  // The run's daemon holds the D-Bus name a daemon takes; this one uses no bus.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> saved_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // With -n the default startup script is skipped, so only the socket module named here is loaded.
  // The idle time of -1 keeps the daemon up while no client is connected.
  daemon_ = ChildProcess({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1",
                          "--disallow-exit=yes", "--use-pid-file=no", "--system=no", "-n",
                          "--load=module-native-protocol-unix socket=" + socket +
                              " auth-anonymous=1"});
  // No else branch is needed here: a variable that was unset before is already unset.
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
  if (saved)
    setenv("PULSE_RUNTIME_PATH", saved->c_str(), 1);
  else
    unsetenv("PULSE_RUNTIME_PATH");
  // The socket appears some time after the start, so this asks up to 100 times with 100 ms
  // between, about ten seconds plus the time of the calls. Without an answer ok_ stays false.
  for (int i = 0; i < 100 && !ok_; ++i) {
    ok_ = pactl({"info"}, nullptr, server_) == 0;
    if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

SecondDaemon::~SecondDaemon() {
  // The daemon must stop before its socket and runtime folder are deleted. The error_code form
  // keeps a failed deletion from throwing out of the destructor.
  daemon_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testkit::audio
