/*
 * Talks to the host one line at a time: each request sends a line and waits for the answer with
 * the right prefix. host_call and host_wait_for both wrap their work in a script for host_eval,
 * which unpacks the JSON answer.
 */
#include "kit/desktop/host_protocol.hpp"

#include <thread>

namespace testkit {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::optional<std::string> host_request(desktop_test::Child& host, const std::string& line, const std::string& answer,
                                        std::chrono::milliseconds timeout) {
  host.send(line);
  return host.line_starting(answer, timeout);
}

json host_eval(desktop_test::Child& host, const std::string& body) {
  const auto line = host_request(host, "eval " + body, "eval ");
  if (!line) return json("no answer");
  // With exceptions off, malformed JSON becomes a discarded value, which the check below reports
  // as a script error.
  json answer = json::parse(line->substr(5), nullptr, false);
  // "eval null": no main window (yet) to run it in.
  if (!answer.is_object() || !answer.value("ok", false)) return json{{"script-error", answer}};
  return answer["value"];
}

// dump() turns the command and arguments into JavaScript literals with quotes escaped. The script
// catches a rejection itself, so it arrives as a value rather than a script-error.
json host_call(desktop_test::Child& host, const std::string& command, const json& args) {
  return host_eval(host, "try { return [true, await window.__VOCARIN_IPC__.invoke(" + json(command).dump() + ", " +
                             args.dump() +
                             ")]; } catch (e) { return [false, e instanceof Error ? String(e.message) : e]; }");
}

// Tries at least once, even with a zero limit. The limit is checked between tries, so a slow
// answer can overrun it.
bool host_wait_for(desktop_test::Child& host, const std::string& expression, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (host_eval(host, "return Boolean(" + expression + ");") == json(true)) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace testkit
