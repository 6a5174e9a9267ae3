/*
 * Carries a command's answer from whichever responder copy gives it first to the delivery
 * callback. The copies share one State, whose atomic flag lets a single answer through; its
 * destructor claims the same flag to send a rejection when none came.
 */
#include "desktop/ipc.hpp"

#include <format>

namespace desktop {

struct Responder::State {
  std::string command;
  std::function<void(CommandAnswer)> deliver;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true) && deliver) {
      deliver({false, nlohmann::json(std::format("command {} was dropped without an answer", command)).dump()});
    }
  }
};

Responder::Responder(std::string command, std::function<void(CommandAnswer)> deliver)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Responder::answer(CommandAnswer a) {
  // exchange() returns the previous value, so of two threads answering at once one reads false and
  // delivers, while the other reads true and its answer is dropped.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(std::move(a));
  return true;
}

bool Responder::resolve(std::string json_text) { return answer({true, std::move(json_text)}); }

bool Responder::reject(std::string_view error_text) {
  // Invalid UTF-8 in the text is replaced, where the default dump() would throw.
  return answer({false, nlohmann::json(std::string(error_text))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

bool Responder::reject_json(std::string json_text) { return answer({false, std::move(json_text)}); }

bool Responder::answered() const { return state_ && state_->answered.load(); }

const std::string& Responder::command() const {
  static const std::string none;
  return state_ ? state_->command : none;
}

std::string not_managed_error(std::string_view command, std::string_view key) {
  return std::format("command {} needs `{}`, but no state is managed for it", command, key);
}

std::string command_not_found(std::string_view name) { return std::format("Command {} not found", name); }

}  // namespace desktop
