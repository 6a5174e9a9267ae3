// A stand-in for the recognition worker, for tests of the code that starts
// and drives workers. It speaks the real engine protocol. FAKE_WORKER_MODE
// picks the behaviour:
//
//   normal           answers every request (the default)
//   silent           reads requests and never answers
//   hello_error      answers Hello with Error "fake engine refused to start"
//   hello_streamok   answers Hello with StreamOk
//   crash_on_run     dies of SIGSEGV when a Run arrives
//   exit2_on_run     exits with code 2 when a Run arrives
//   ignore_eof       answers normally, keeps running after its input ends
//   garbage_on_run   answers Run with a frame whose JSON is "nope!"
//   streamok_on_run  answers Run with StreamOk
//   late_run         answers Run after FAKE_WORKER_DELAY_MS (default 300)
//   exit1_on_run     exits with code 1 when a Run arrives
//   huge_on_run      answers Run with a frame whose JSON section claims
//                    more than the 1 GiB section limit, then waits
//   truncated_on_run answers Run with half a frame and exits
//   random_on_run    answers Run with 64 KiB of random bytes, then waits
//   close_on_run     closes its standard output when a Run arrives, then
//                    waits
//
// Normal answers: Loaded for Load (arch "fake", backend and device as
// asked), Transcript "{n} samples" for Run, or Error "fake run failed" when
// its prompt is "fail"; StreamOk, StreamText {"fed {n}", "..."} and
// StreamFinal "final" for the stream requests.
//
// With "--list-devices" it prints a device list instead and exits:
// FAKE_WORKER_OUTPUT (default "[]\n"), or with FAKE_WORKER_MODE
//   scan_exit1 exit code 1, scan_crash SIGSEGV, scan_hang never ends,
//   scan_bad_utf8 prints invalid UTF-8, scan_huge prints 17 MiB.
//
// FAKE_WORKER_REPORT names a file that gets one JSON line at start (pid,
// argv, the three GPU variables, nice value, open descriptors, where 0 and
// 2 go)
// and one line per Load received.
//
// FAKE_WORKER_SCRIPT names a JSON file that scripts the answers instead
// (the mode is then ignored):
//   {"load": {LoadedInfo as the protocol writes it, every key optional},
//    "gpu_backend": "Vulkan",       backend reported when started with --gpu
//    "gpu_load_error": "text",      Load fails so when started with --gpu
//    "runs": [answer, ...],         one per Run, in order
//    "default": answer}             every Run after the list (else an Error)
// An answer is {"text", "language", "segments": [{"t0_ms", "t1_ms",
// "text"}]}, {"error": "text"}, {"crash": true}, {"stall": true} (never
// answers), each optionally with "delay_ms" before it. The position in
// "runs" is kept in the file "<script>.pos", so it carries over to the next
// worker process of the same test. Each request is reported as
// {"request": kind, "options": RunOptions, "samples": n, "first", "last"}
// (options for Run and StreamBegin only).
//
// A script's "stream" part answers the stream requests (without it they get
// the normal answers above):
//   {"begin": answer,            StreamOk unless it is an error (default ok)
//    "feeds": [answer, ...],     one per StreamFeed since the last begin:
//                                {"committed", "tentative"} gives StreamText
//    "feed_default": answer,     every feed after the list (else an Error)
//    "finish": answer,           a transcript answer gives StreamFinal; a
//                                list answers the finishes of this process
//                                in turn (the last one repeats)
//    "abort": answer}            StreamOk unless it is an error (default ok)
// with the same "error", "crash", "stall" and "delay_ms" as above.
#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace vp = vocarin::protocol;

std::string env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : fallback;
}

nlohmann::json env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v ? nlohmann::json(v) : nlohmann::json(nullptr);
}

std::string link_of(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void append_report(const nlohmann::json& line) {
  const std::string path = env("FAKE_WORKER_REPORT");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app);
  out << line.dump() << '\n';
}

void report_start(int argc, char** argv) {
  if (env("FAKE_WORKER_REPORT").empty()) return;
  // Descriptors first, before this process opens anything itself.
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  errno = 0;
  const int nice_value = ::getpriority(PRIO_PROCESS, 0);
  nlohmann::json line;
  line["pid"] = ::getpid();
  line["argv"] = std::vector<std::string>(argv, argv + argc);
  line["env"] = {{"VK_LOADER_LAYERS_DISABLE", env_or_null("VK_LOADER_LAYERS_DISABLE")},
                 {"DISABLE_VULKAN_OBS_CAPTURE", env_or_null("DISABLE_VULKAN_OBS_CAPTURE")},
                 {"DISABLE_RTSS_LAYER", env_or_null("DISABLE_RTSS_LAYER")},
                 {"GOMP_SPINCOUNT", env_or_null("GOMP_SPINCOUNT")}};
  line["nice"] = nice_value;
  line["fds"] = fds;
  line["stdin"] = link_of("/proc/self/fd/0");
  line["stderr"] = link_of("/proc/self/fd/2");
  append_report(line);
}

[[noreturn]] void crash() {
  // No core file in the test's folder.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::_Exit(99);
}

[[noreturn]] void hang() {
  while (true) ::pause();
}

bool write_text(std::string_view text) {
  return vp::write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value();
}

int list_devices(const std::string& mode) {
  if (mode == "scan_exit1") return 1;
  if (mode == "scan_crash") crash();
  if (mode == "scan_hang") hang();
  if (mode == "scan_bad_utf8") return write_text("[\"\xff\xfe\"]\n") ? 0 : 1;
  if (mode == "scan_huge") {
    const std::string block(1 << 20, ' ');
    for (int i = 0; i < 17; ++i)
      if (!write_text(block)) return 1;
    return write_text("[]\n") ? 0 : 1;
  }
  return write_text(env("FAKE_WORKER_OUTPUT", "[]\n")) ? 0 : 1;
}

bool answer(const vp::Response& response) { return vp::write_response_frame(1, response).has_value(); }

std::string_view backend_text(vp::Backend b) { return vp::enum_name(b); }

// The answer of a well-behaved worker.
vp::Response normal_answer(const vp::RequestFrame& frame) {
  return std::visit(
      [&](const auto& r) -> vp::Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, vp::request::Hello>) {
          return vp::response::Hello{};
        } else if constexpr (std::is_same_v<R, vp::request::Load>) {
          append_report({{"load",
                          {{"path", r.path.string()},
                           {"backend", backend_text(r.backend)},
                           {"device", r.device ? nlohmann::json(*r.device) : nlohmann::json(nullptr)}}}});
          vp::LoadedInfo info;
          info.arch = "fake";
          info.backend = std::string(backend_text(r.backend));
          info.device = r.device.value_or("");
          return vp::response::Loaded{info};
        } else if constexpr (std::is_same_v<R, vp::request::Run>) {
          if (r.options.prompt == "fail") return vp::response::Error{"fake run failed"};
          vp::Transcript t;
          t.text = std::format("{} samples", frame.samples.size());
          return vp::response::Transcript{t};
        } else if constexpr (std::is_same_v<R, vp::request::StreamFeed>) {
          return vp::response::StreamText{std::format("fed {}", frame.samples.size()), "..."};
        } else if constexpr (std::is_same_v<R, vp::request::StreamFinish>) {
          vp::Transcript t;
          t.text = "final";
          return vp::response::StreamFinal{t};
        } else {
          return vp::response::StreamOk{};
        }
      },
      frame.message);
}

// ---------------------------------------------------------------- script mode

nlohmann::json read_json_file(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

std::string request_kind(const vp::Request& r) {
  static constexpr const char* names[] = {"Hello", "Load", "Run", "StreamBegin", "StreamFeed", "StreamFinish",
                                          "StreamAbort"};
  return names[r.index()];
}

void report_request(const vp::RequestFrame& f) {
  nlohmann::json line{{"request", request_kind(f.message)}, {"samples", f.samples.size()}};
  if (const auto* run = std::get_if<vp::request::Run>(&f.message))
    line["options"] = nlohmann::json::parse(vp::write_run_options(run->options));
  if (const auto* begin = std::get_if<vp::request::StreamBegin>(&f.message))
    line["options"] = nlohmann::json::parse(vp::write_run_options(begin->options));
  if (!f.samples.empty()) {
    line["first"] = f.samples.front();
    line["last"] = f.samples.back();
  }
  append_report(line);
}

// The next scripted Run answer; the position lives beside the script.
nlohmann::json next_run_answer(const std::string& script_path, const nlohmann::json& script) {
  const std::string pos_path = script_path + ".pos";
  std::size_t pos = 0;
  {
    std::ifstream in(pos_path);
    in >> pos;
  }
  {
    // Renamed into place, so a worker killed here leaves the old position or
    // the new one, never an empty file that reads as the start.
    const std::string next_path = pos_path + ".next";
    {
      std::ofstream out(next_path, std::ios::trunc);
      out << pos + 1;
    }
    std::filesystem::rename(next_path, pos_path);
  }
  const auto runs = script.value("runs", nlohmann::json::array());
  if (pos < runs.size()) return runs[pos];
  if (script.contains("default")) return script["default"];
  return {{"error", "script exhausted"}};
}

// The delay, crash or stall of a scripted answer; true when it is an error.
bool play_answer(const nlohmann::json& a) {
  if (a.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(a["delay_ms"].get<int>()));
  if (a.value("crash", false)) crash();
  if (a.value("stall", false)) hang();
  return a.contains("error");
}

vp::response::Error error_of(const nlohmann::json& a) { return vp::response::Error{a["error"].get<std::string>()}; }

vp::Transcript transcript_of(const nlohmann::json& a) {
  vp::Transcript t;
  t.text = a.value("text", "");
  if (a.contains("language") && a["language"].is_string()) t.language = a["language"].get<std::string>();
  for (const auto& seg : a.value("segments", nlohmann::json::array())) {
    vp::Segment s;
    s.t0_ms = seg.value("t0_ms", std::int64_t{0});
    s.t1_ms = seg.value("t1_ms", std::int64_t{0});
    s.text = seg.value("text", "");
    t.segments.push_back(std::move(s));
  }
  return t;
}

// Where a process is in a script's stream part.
struct StreamPosition {
  std::size_t feeds = 0;     // since the last begin
  std::size_t finishes = 0;  // since the start
};

// The scripted answer to a stream request.
vp::Response stream_answer(const nlohmann::json& stream, const vp::Request& request, StreamPosition& at) {
  const auto part = [&](const char* key) { return stream.value(key, nlohmann::json::object()); };
  if (std::holds_alternative<vp::request::StreamBegin>(request)) {
    at.feeds = 0;
    const auto a = part("begin");
    if (play_answer(a)) return error_of(a);
    return vp::response::StreamOk{};
  }
  if (std::holds_alternative<vp::request::StreamFeed>(request)) {
    const auto list = stream.value("feeds", nlohmann::json::array());
    const std::size_t n = at.feeds++;
    nlohmann::json a = {{"error", "script exhausted"}};
    if (n < list.size()) {
      a = list[n];
    } else if (stream.contains("feed_default")) {
      a = stream["feed_default"];
    }
    if (play_answer(a)) return error_of(a);
    return vp::response::StreamText{a.value("committed", ""), a.value("tentative", "")};
  }
  if (std::holds_alternative<vp::request::StreamFinish>(request)) {
    nlohmann::json a = part("finish");
    if (a.is_array()) a = a.empty() ? nlohmann::json::object() : a[std::min(at.finishes, a.size() - 1)];
    ++at.finishes;
    if (play_answer(a)) return error_of(a);
    return vp::response::StreamFinal{transcript_of(a)};
  }
  const auto a = part("abort");
  if (play_answer(a)) return error_of(a);
  return vp::response::StreamOk{};
}

vp::LoadedInfo scripted_info(const nlohmann::json& script, bool gpu, const vp::request::Load& load) {
  vp::LoadedInfo info;
  const auto l = script.value("load", nlohmann::json::object());
  info.arch = l.value("arch", "fake");
  info.variant = l.value("variant", "");
  info.backend = gpu ? script.value("gpu_backend", l.value("backend", "Vulkan")) : l.value("backend", "cpu");
  info.device = l.value("device", load.device.value_or(""));
  info.device_memory_mb = l.value("device_memory_mb", std::uint64_t{0});
  const auto c = l.value("capabilities", nlohmann::json::object());
  info.capabilities.native_sample_rate = c.value("native_sample_rate", 16000);
  info.capabilities.languages = c.value("languages", std::vector<std::string>{});
  info.capabilities.translate_target_languages = c.value("translate_target_languages", std::vector<std::string>{});
  info.capabilities.supports_language_detect = c.value("supports_language_detect", false);
  info.capabilities.supports_translate = c.value("supports_translate", false);
  info.capabilities.supports_streaming = c.value("supports_streaming", false);
  info.capabilities.max_audio_ms = c.value("max_audio_ms", std::int64_t{0});
  info.supports_vocabulary = l.value("supports_vocabulary", false);
  info.supports_long_form = l.value("supports_long_form", false);
  info.supports_context_prompt = l.value("supports_context_prompt", false);
  info.supports_initial_prompt = l.value("supports_initial_prompt", false);
  return info;
}

int serve_script(const std::string& script_path, bool gpu) {
  const nlohmann::json script = read_json_file(script_path);
  if (script.is_discarded()) return 3;
  vp::FdReader in(0);
  StreamPosition stream_position;
  while (true) {
    auto frame = vp::read_request_frame(in);
    if (!frame) return 1;
    if (!frame->has_value()) return 0;
    const auto& f = **frame;
    // A Run takes its place in the script before it is reported: a test that
    // kills the worker as soon as it sees the request must find the next
    // worker at the next answer, not at this one again.
    std::optional<nlohmann::json> run_answer;
    if (std::holds_alternative<vp::request::Run>(f.message)) run_answer = next_run_answer(script_path, script);
    report_request(f);
    vp::Response response = vp::response::StreamOk{};
    if (std::holds_alternative<vp::request::Hello>(f.message)) {
      response = vp::response::Hello{};
    } else if (const auto* load = std::get_if<vp::request::Load>(&f.message)) {
      append_report({{"load",
                      {{"path", load->path.string()},
                       {"backend", backend_text(load->backend)},
                       {"device", load->device ? nlohmann::json(*load->device) : nlohmann::json(nullptr)}}}});
      if (gpu && script.contains("gpu_load_error")) {
        response = vp::response::Error{script["gpu_load_error"].get<std::string>()};
      } else {
        response = vp::response::Loaded{scripted_info(script, gpu, *load)};
      }
    } else if (std::holds_alternative<vp::request::Run>(f.message)) {
      const nlohmann::json& a = *run_answer;
      if (play_answer(a)) {
        response = error_of(a);
      } else {
        response = vp::response::Transcript{transcript_of(a)};
      }
    } else if (script.contains("stream")) {
      response = stream_answer(script["stream"], f.message, stream_position);
    } else {
      response = normal_answer(f);
    }
    if (!answer(response)) return 1;
  }
}

int serve(const std::string& mode) {
  vp::FdReader in(0);
  while (true) {
    auto frame = vp::read_request_frame(in);
    if (!frame) return 1;
    if (!frame->has_value()) {
      if (mode == "ignore_eof") hang();
      return 0;
    }
    const auto& f = **frame;
    const bool run = std::holds_alternative<vp::request::Run>(f.message);
    const bool hello = std::holds_alternative<vp::request::Hello>(f.message);
    if (mode == "silent") continue;
    if (hello && mode == "hello_error") {
      if (!answer(vp::response::Error{"fake engine refused to start"})) return 1;
      continue;
    }
    if (hello && mode == "hello_streamok") {
      if (!answer(vp::response::StreamOk{})) return 1;
      continue;
    }
    if (run) {
      if (mode == "crash_on_run") crash();
      if (mode == "exit2_on_run") std::_Exit(2);
      if (mode == "exit1_on_run") std::_Exit(1);
      if (mode == "huge_on_run") {
        const std::uint8_t huge[] = {0x01, 0x00, 0x00, 0x40, '{', '"'};
        if (!vp::write_all_fd(1, huge)) return 1;
        hang();
      }
      if (mode == "truncated_on_run") {
        const auto frame = vp::encode_response_frame(normal_answer(f));
        if (!vp::write_all_fd(1, std::span(frame).first(frame.size() / 2))) return 1;
        std::_Exit(0);
      }
      if (mode == "random_on_run") {
        std::vector<std::uint8_t> noise(64 * 1024);
        std::uint32_t x = 2463534242u;
        for (auto& b : noise) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          b = static_cast<std::uint8_t>(x);
        }
        if (!vp::write_all_fd(1, noise)) return 1;
        hang();
      }
      if (mode == "close_on_run") {
        ::close(1);
        hang();
      }
      if (mode == "garbage_on_run") {
        const std::uint8_t garbage[] = {5, 0, 0, 0, 'n', 'o', 'p', 'e', '!', 0, 0, 0, 0};
        if (!vp::write_all_fd(1, garbage)) return 1;
        continue;
      }
      if (mode == "streamok_on_run") {
        if (!answer(vp::response::StreamOk{})) return 1;
        continue;
      }
      if (mode == "late_run")
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(env("FAKE_WORKER_DELAY_MS", "300"))));
    }
    if (!answer(normal_answer(f))) return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  report_start(argc, argv);
  const std::string mode = env("FAKE_WORKER_MODE", "normal");
  bool gpu = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--list-devices") return list_devices(mode);
    if (std::string_view(argv[i]) == "--gpu") gpu = true;
  }
  const std::string script = env("FAKE_WORKER_SCRIPT");
  if (!script.empty()) return serve_script(script, gpu);
  return serve(mode);
}
