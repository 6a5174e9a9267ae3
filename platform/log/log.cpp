/*
 * Holds the process-wide sink, a flag saying that one is installed, and the maximum level. A
 * record passes enabled() first, which reads only the flag and the level, and is formatted and
 * handed to emit() only if it passes. CaptureSink plugs into the same path and stores records in
 * state it shares with its sink.
 */
#include "platform/log/log.hpp"

namespace platform::log {
namespace {

std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Debug)};
std::atomic<bool> g_has_sink{false};
std::atomic<std::shared_ptr<const Sink>> g_sink;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "?";
}

void set_max_level(Level level) {
  g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void set_sink(Sink sink) {
  if (sink) {
    // The sink is stored before the flag is raised, and removal goes the other way round, so a
    // first install never shows the flag without a sink.
    g_sink.store(std::make_shared<const Sink>(std::move(sink)));
    g_has_sink.store(true, std::memory_order_release);
  } else {
    g_has_sink.store(false, std::memory_order_release);
    g_sink.store(nullptr);
  }
}

bool enabled(Level level) {
  // Lower numbers are more severe: with the maximum at Info (3), Warn (2) passes and Debug (4)
  // does not.
  return g_has_sink.load(std::memory_order_acquire) &&
         static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message) {
  // The sink is copied out first so that it is never called under a lock
  // and may itself replace the sink.
  const std::shared_ptr<const Sink> sink = g_sink.load();
  // The sink may have been removed since enabled() returned true, so null is checked again.
  if (sink && *sink) (*sink)(Record{level, target, message});
}

CaptureSink::CaptureSink() : state_(std::make_shared<State>()) {
  // The lambda owns a share of the state, so a record still being delivered after the destructor
  // has run writes to live memory.
  set_sink([state = state_](const Record& r) {
    std::lock_guard lock(state->mutex);
    state->entries.push_back({r.level, std::string(r.target), std::string(r.message)});
  });
}

// Removes whichever sink is installed at this point; an earlier one is not restored.
CaptureSink::~CaptureSink() { set_sink({}); }

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries;
}

std::vector<CaptureSink::Entry> CaptureSink::matching(std::string_view needle,
                                                      std::string_view target) const {
  std::vector<Entry> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->entries)
    if (e.message.find(needle) != std::string::npos && (target.empty() || e.target == target))
      out.push_back(e);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->entries.clear();
}

}  // namespace platform::log
