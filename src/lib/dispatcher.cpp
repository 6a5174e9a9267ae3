/*
 * Expands the command table into body functions, wrappers and a constexpr lookup table, then
 * serves calls through them. A name is looked up by length, then by bytes; its wrapper hands the
 * call to run, which executes it inline or in a spawned task. Execution fetches the settings store
 * if the row needs it, reads the arguments, calls the body and passes its Answer to the responder
 * as JSON or a rejection.
 */
#include "lib/dispatcher.hpp"

#include <cstdio>
#include <cstring>
#include <format>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "audio/manager/audio_manager_iface.hpp"
#include "engine/devices/compute_devices_iface.hpp"
#include "history/history.hpp"
#include "lib/command_table.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "policy/policy_state_iface.hpp"
#include "settings/changes.hpp"
#include "shell/actions.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/update_service_iface.hpp"
#include "updater/updates.hpp"

namespace vocarin::commands {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return std::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return std::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string body_failed(std::string_view command, std::string_view what) {
  return std::format("command {} failed: {}", command, what);
}

namespace {

// What a body answers when its service is missing.
std::unexpected<std::string> unavailable(std::string_view command, std::string_view type) {
  return std::unexpected(desktop::not_managed_error(command, type));
}
std::unexpected<std::string> refusal(std::string_view text) { return std::unexpected(std::string(text)); }

// ------------------------------------------------------------------ bodies

#define VOC_CMD_DECL(entry) VOC_CMD_DECL_I entry
// Optional parameters carry their own leading comma, so a piece that expands to nothing still
// leaves a well-formed list after app.
#define VOC_CMD_DECL_I(decl, key, type) , [[maybe_unused]] const type& decl
#define VOC_CMD_STORE_NONE
#define VOC_CMD_STORE_STORE , [[maybe_unused]] settings::SettingsStore& store
#define VOC_CMD_RESULT_S(Value) Answer<Value>
#define VOC_CMD_RESULT_A(Value) void
#define VOC_CMD_DONE_S(Value)
#define VOC_CMD_DONE_A(Value) , Done<Value> done

// The body is the variadic tail because commas in its code split macro arguments; __VA_ARGS__ puts
// them back. An S body returns its Answer, an A body returns nothing and reports through done.
#define VOC_COMMAND(name_, mode_, state_, Value_, fails_, doc_, params_, ...)                      \
  VOC_CMD_RESULT_##mode_(Value_) body_##name_([[maybe_unused]] const desktop::AppHandle& app       \
                                                  VOC_CMD_STORE_##state_ VOC_CMD_EACH(VOC_CMD_DECL, \
                                                                                      params_)      \
                                                      VOC_CMD_DONE_##mode_(Value_)) {               \
    [[maybe_unused]] constexpr std::string_view command = #name_;                                  \
    __VA_ARGS__                                                                                     \
  }
#include "lib/commands.def"
#undef VOC_COMMAND

// --------------------------------------------------------------- execution

template <class Row>
using ValueOf = typename Row::Value;

// The one answer of a call: the value as compact JSON (nothing as null),
// an error text as a JSON string rejection.
template <class Row>
void answer(desktop::Responder& responder, Answer<ValueOf<Row>> result) {
  if (!result) {
    responder.reject(result.error());
  } else if constexpr (std::is_void_v<ValueOf<Row>>) {
    // An Answer<void> holds no value to serialise, so the write below must be discarded at compile
    // time.
    responder.resolve("null");
  } else {
    responder.resolve(wire::write(*result));
  }
}

// Runs f; whatever escapes it becomes the answer unless one was given.
template <class Row, class F>
void guarded(desktop::Responder& responder, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    responder.reject(body_failed(Row::name, e.what()));
  } catch (...) {
    responder.reject(body_failed(Row::name, "unknown exception"));
  }
}

template <class Row, std::size_t I>
using ParamType = typename std::tuple_element_t<I, std::remove_const_t<decltype(Row::params)>>::type;

// The value arguments left to right; the first that cannot be read is the
// answer and the later ones are not looked at.
template <class Row, std::size_t... I>
Answer<std::tuple<ParamType<Row, I>...>> read_params(const desktop::CommandArgs& args, std::index_sequence<I...>) {
  // Starts default-constructed and is filled in place, so each parameter type must be
  // default-constructible and move-assignable.
  std::tuple<ParamType<Row, I>...> values;
  std::string error;
  [[maybe_unused]] auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    auto value = read_value<ParamType<Row, K>>(Row::name, args, std::get<K>(Row::params).key);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<K>(values) = std::move(*value);
    return true;
  };
  // The && fold runs left to right and stops at the first false. With no parameters it is true, so
  // args are not inspected, not even for a bytes payload.
  const bool ok = (read_one(std::integral_constant<std::size_t, I>{}) && ...);
  if (!ok) return std::unexpected(std::move(error));
  return values;
}

// Reads the state, then the values, then runs the body and answers.
template <class Row, class Body>
void execute(const desktop::AppHandle& app, desktop::CommandCall& call, Body body) {
  desktop::Responder& responder = call.responder;
  std::shared_ptr<settings::SettingsStore> store;
  if constexpr (Row::with_store) {
    store = app.find_state<settings::SettingsStore>();
    if (!store) {
      responder.reject(desktop::not_managed_error(Row::name, "state"));
      return;
    }
  }
  constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(Row::params)>>;
  auto values = read_params<Row>(call.args, std::make_index_sequence<count>{});
  if (!values) {
    responder.reject(values.error());
    return;
  }
  // Takes one done callback or nothing, matching the two body signatures. The values are
  // references into the local tuple, so an asynchronous body that finishes after execute returns
  // must copy those it still needs.
  auto invoke = [&](auto&&... done) {
    return std::apply(
        [&](const auto&... value) {
          if constexpr (Row::with_store) {
            return body(app, *store, value..., std::forward<decltype(done)>(done)...);
          } else {
            return body(app, value..., std::forward<decltype(done)>(done)...);
          }
        },
        *values);
  };
  // The body sees the store only as a reference; the shared_ptr captured in the completion keeps
  // it alive as long as the completion exists.
  if constexpr (Row::asynchronous) {
    // The completion keeps its own copy of the responder (copies share the
    // one answer) and may run on any thread.
    invoke(Done<ValueOf<Row>>([responder, store](Answer<ValueOf<Row>> result) mutable {
      // The guard around execute no longer applies once that has returned, so a throw while
      // writing the result needs its own.
      guarded<Row>(responder, [&] { answer<Row>(responder, std::move(result)); });
    }));
  } else {
    answer<Row>(responder, invoke());
  }
}

template <class Row, class Body>
void run(const desktop::AppHandle& app, desktop::CommandCall& call, Body body) {
  if constexpr (Row::asynchronous) {
    // The whole call moves into the task; nothing here waits for it.
    app.runtime().spawn([app, call = std::move(call), body]() mutable {
      // The guard sits inside the task, since a try around spawn would not see what the task
      // throws later.
      guarded<Row>(call.responder, [&] { execute<Row>(app, call, body); });
    });
  } else {
    guarded<Row>(call.responder, [&] { execute<Row>(app, call, body); });
  }
}

using Wrapper = void (*)(const desktop::AppHandle&, desktop::CommandCall&);

struct Entry {
  std::string_view name;
  Wrapper wrapper;
};

}  // namespace

// ---------------------------------------------------------------- wrappers

#define VOC_COMMAND(name_, ...)                                                    \
  void cmd_##name_(const desktop::AppHandle& app, desktop::CommandCall& call) {    \
    run<Row_##name_>(app, call, &body_##name_);                                    \
  }
#include "lib/commands.def"
#undef VOC_COMMAND

namespace {

constexpr std::array<Entry, kCommandNames.size()> kEntries = {{
#define VOC_COMMAND(name_, ...) {Row_##name_::name, &cmd_##name_},
#include "lib/commands.def"
#undef VOC_COMMAND
}};

// The rows grouped by name length: kByLength[n] .. kByLength[n + 1] index
// kSorted, the rows whose name has n bytes.
constexpr auto kSorted = [] {
  std::array<std::size_t, kEntries.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Insertion sort by length keeps the table order within one length.
  for (std::size_t i = 1; i < order.size(); ++i) {
    // The strict > leaves equal lengths in place: lengths 12, 9, 12 give the order 1, 0, 2.
    for (std::size_t j = i; j > 0 && kEntries[order[j - 1]].name.size() > kEntries[order[j]].name.size(); --j) {
      std::swap(order[j - 1], order[j]);
    }
  }
  return order;
}();

constexpr auto kByLength = [] {
  // Slots run from 0 to kLongestName + 1, so the end of a range, kByLength[n + 1], exists for the
  // longest name too.
  std::array<std::size_t, kLongestName + 2> start{};
  for (std::size_t n = 0; n <= kLongestName + 1; ++n) {
    // start[n] counts the names shorter than n. With sorted lengths 9, 12, 12, start[12] is 1 and
    // start[13] is 3, so length 12 covers positions 1 and 2; length 10 gets 1 and 1, an empty
    // range.
    std::size_t k = 0;
    while (k < kSorted.size() && kEntries[kSorted[k]].name.size() < n) ++k;
    start[n] = k;
  }
  return start;
}();

}  // namespace

bool invoke_handler(const desktop::AppHandle& app, desktop::CommandCall& call) {
  const std::string_view name = call.name;
  // Must precede the lookup, as a longer name would index past the end of kByLength. Names that
  // are too short, the empty one included, just find an empty range.
  if (name.size() > kLongestName) return false;
  for (std::size_t k = kByLength[name.size()]; k < kByLength[name.size() + 1]; ++k) {
    const Entry& entry = kEntries[kSorted[k]];
    // One length serves both sides because the range holds only names of that size.
    if (std::memcmp(entry.name.data(), name.data(), name.size()) == 0) {
      // An asynchronous wrapper moves the call away, so neither call nor name may be read after
      // this.
      entry.wrapper(app, call);
      return true;
    }
  }
  return false;
}

std::size_t command_count() { return kEntries.size(); }

std::string_view command_name(std::size_t index) { return kEntries.at(index).name; }

}  // namespace vocarin::commands
