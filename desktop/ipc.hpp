// Front-end commands as the framework hands them to the application.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop {

// One answer: ok with the compact JSON of the result, or a rejection whose
// JSON is (for the application's own failures) a JSON string.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

// Answers one command exactly once, from any thread; the backend posts the
// delivery to the main thread. Copies share one answer; when the last copy
// goes away unanswered, the command is rejected with "command {name} was
// dropped without an answer".
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, std::function<void(CommandAnswer)> deliver);

  // false when the command was answered before (the later answer is
  // dropped).
  bool resolve(std::string json_text);
  bool reject(std::string_view error_text);  // sent as a JSON string
  bool reject_json(std::string json_text);
  bool answered() const;
  bool valid() const { return state_ != nullptr; }
  const std::string& command() const;

 private:
  struct State;
  bool answer(CommandAnswer a);
  std::shared_ptr<State> state_;
};

using CommandArgs = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct CommandCall {
  std::string name;
  CommandArgs args;
  std::string window_label;
  Responder responder;
};

// "command {command} needs `{key}`, but no state is managed for it": the
// rejection of a command whose managed state or service is missing.
std::string not_managed_error(std::string_view command, std::string_view key);

// "Command {name} not found"
std::string command_not_found(std::string_view name);

}  // namespace desktop
