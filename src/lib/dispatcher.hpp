// The front end's single entry into the application: a command call is
// matched by its exact name against the command table (commands.def), its
// arguments are read in their declared order, and it is answered exactly
// once, inline (S rows) or from a task on the async pool (A rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "lib/base/wire/record.hpp"

namespace vocarin::commands {

template <class T>
using Answer = std::expected<T, std::string>;
template <class T>
using Done = std::function<void(Answer<T>)>;

// Texts of the bodies whose service is missing.
inline constexpr std::string_view kAudioUnavailable = "Аудио недоступно";
inline constexpr std::string_view kEngineUnavailable = "Движок недоступен";

// The framework's hook: true when the name is a command (the call is then
// answered, now or later); false for any other name, without answering.
bool invoke_handler(const desktop::AppHandle& app, desktop::CommandCall& call);

// The names of the table, in its order.
std::size_t command_count();
std::string_view command_name(std::size_t index);

// The argument readers; every failure is the whole answer text
// ("invalid args `{key}` for command `{command}`: {reason}").
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

template <class T>
Answer<T> read_value(std::string_view command, const desktop::CommandArgs& args, std::string_view key) {
  const auto* json = std::get_if<nlohmann::json>(&args);
  if (!json) return std::unexpected(invalid_args(command, key, bytes_payload(command, key)));
  if (!json->is_object()) return std::unexpected(invalid_args(command, key, missing_key(command, key)));
  const auto it = json->find(std::string(key));
  if (it == json->end()) return std::unexpected(invalid_args(command, key, missing_key(command, key)));
  auto value = wire::read<T>(*it);
  if (!value) return std::unexpected(invalid_args(command, key, value.error()));
  return value;
}

// "command {command} failed: {what}": the answer when a body throws.
std::string body_failed(std::string_view command, std::string_view what);

// Declarations of the wrappers cmd_<name>(app, call), one per row.
#define VOC_COMMAND(name, ...) void cmd_##name(const desktop::AppHandle& app, desktop::CommandCall& call);
#include "lib/commands.def"
#undef VOC_COMMAND

}  // namespace vocarin::commands
