/*
 * Creates a virtual microphone by driving the daemon through pactl and paplay. A null sink takes
 * the played audio, and a remapped source presents that sink's monitor under the object's name.
 * Module indexes are kept so the destructor can unload them.
 */
#include "pulse.hpp"

#include <cstdlib>

namespace testkit {
namespace {

int load_module(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "load-module"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_command(argv, &out) != 0) return -1;
  try {
    // pactl prints the new module's index; stoi ignores the newline after it and throws on empty
    // output.
    return std::stoi(out);
  } catch (...) {
    return -1;
  }
}

void unload_module(int index) {
  if (index >= 0) run_command({"pactl", "unload-module", std::to_string(index)});
}

}  // namespace

std::string pulse_unavailable_reason() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || *server == '\0')
    return "no PulseAudio daemon: is PULSE_SERVER set? (tools/test.sh starts one)";
  std::string out;
  if (run_command({"pactl", "info"}, &out) != 0)
    return std::string("PulseAudio daemon at ") + server + " does not answer";
  return {};
}

VirtualSource::VirtualSource(std::string name) : name_(std::move(name)) {
  const std::string feed = name_ + "_feed";
  sink_module_ = load_module({"module-null-sink", "sink_name=" + feed, "rate=48000", "channels=1"});
  // The source needs the sink's monitor as its master, so without a sink both indexes stay
  // negative and unloading skips them.
  if (sink_module_ < 0) return;
  source_module_ = load_module({"module-remap-source", "master=" + feed + ".monitor",
                                "source_name=" + name_, "channels=1",
                                "source_properties=device.description=" + name_});
}

VirtualSource::~VirtualSource() {
  player_.stop();
  unload_module(source_module_);
  unload_module(sink_module_);
}

bool VirtualSource::play(const std::filesystem::path& wav) {
  // Assigning a new player stops a file that is still playing.
  player_ = ChildProcess({"paplay", "--device=" + name_ + "_feed", wav.string()});
  return player_.running();
}

void VirtualSource::wait_played() { player_.wait(); }

}  // namespace testkit
