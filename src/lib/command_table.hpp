// The rows of commands.def as types: one `Row_<name>` per command with its
// name, mode, state, parameters (declared name, wire key, type), result and
// doc text, plus the table-wide checks. The dispatcher and the command list
// are both built from these rows, so the two cannot disagree.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "audio/feedback/output_device.hpp"
#include "audio/manager/audio_records.hpp"
#include "bridge/app_info.hpp"
#include "diagnostics/diagnostics.hpp"
#include "engine/devices/compute_device.hpp"
#include "history/history_entry.hpp"
#include "models/manager/model_records.hpp"
#include "policy/policy_status.hpp"
#include "settings/settings.hpp"
#include "stats/stats.hpp"
#include "transcription/engine_status.hpp"
#include "updater/update_status.hpp"

namespace vocarin::commands {

// One value parameter: its declared (snake_case) name and its wire key.
template <class T>
struct Param {
  using type = T;
  std::string_view name;
  std::string_view key;
};

#define VOC_CMD_UNPAREN(...) __VA_ARGS__
#define VOC_CMD_EACH(macro, params) VOC_CMD_EACH_I(macro, VOC_CMD_UNPAREN params)
#define VOC_CMD_EACH_I(macro, ...) VOC_WIRE_FOR_EACH(macro, __VA_ARGS__)
#define VOC_CMD_PARAM(entry) VOC_CMD_PARAM_I entry,
#define VOC_CMD_PARAM_I(decl, key, type) ::vocarin::commands::Param<type>{#decl, key}
#define VOC_CMD_ASYNC_S false
#define VOC_CMD_ASYNC_A true
#define VOC_CMD_WITH_STORE_NONE false
#define VOC_CMD_WITH_STORE_STORE true
#define VOC_CMD_FALLIBLE_FAILS true
#define VOC_CMD_FALLIBLE_NEVER false

#define VOC_COMMAND(name_, mode_, state_, Value_, fails_, doc_, params_, ...)      \
  struct Row_##name_ {                                                             \
    static constexpr std::string_view name = #name_;                               \
    static constexpr bool asynchronous = VOC_CMD_ASYNC_##mode_;                    \
    static constexpr bool with_store = VOC_CMD_WITH_STORE_##state_;                \
    static constexpr bool fallible = VOC_CMD_FALLIBLE_##fails_;                    \
    using Value = Value_;                                                          \
    static constexpr std::string_view doc = doc_;                                  \
    static constexpr auto params = std::tuple{VOC_CMD_EACH(VOC_CMD_PARAM, params_)}; \
  };
#include "lib/commands.def"
#undef VOC_COMMAND

// Calls f(Row_<name>{}) for every row, in table order.
template <class F>
constexpr void for_each_row(F&& f) {
#define VOC_COMMAND(name_, ...) f(Row_##name_{});
#include "lib/commands.def"
#undef VOC_COMMAND
}

inline constexpr std::array kCommandNames = {
#define VOC_COMMAND(name_, ...) Row_##name_::name,
#include "lib/commands.def"
#undef VOC_COMMAND
};

inline constexpr std::size_t kShortestName = 9;
inline constexpr std::size_t kLongestName = 25;

consteval bool names_unique() {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommandNames.size(); ++j) {
      if (kCommandNames[i] == kCommandNames[j]) return false;
    }
  }
  return true;
}

consteval bool name_lengths_in_range() {
  return std::ranges::all_of(kCommandNames, [](std::string_view n) {
    return n.size() >= kShortestName && n.size() <= kLongestName;
  });
}

// The front end sends each parameter under the camelCase form of its
// declared name; the bindings are generated from the declared names.
consteval bool is_camel_of(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < name.size(); ++i, ++k) {
    char expected = name[i];
    if (expected == '_' && i + 1 < name.size()) expected = static_cast<char>(name[++i] - 'a' + 'A');
    if (k >= key.size() || key[k] != expected) return false;
  }
  return k == key.size();
}

consteval bool keys_are_camel_case() {
  bool ok = true;
  for_each_row([&]<class Row>(Row) {
    std::apply([&](const auto&... p) { ok = ok && (is_camel_of(p.key, p.name) && ...); }, Row::params);
  });
  return ok;
}

static_assert(kCommandNames.size() == 37, "the command table has 37 rows");
static_assert(keys_are_camel_case(), "wire keys are the camelCase forms of the declared names");
static_assert(names_unique(), "command names are unique");
static_assert(name_lengths_in_range(), "command names are 9 to 25 bytes long");

}  // namespace vocarin::commands
