// The command host's line protocol (see src/lib/tests/command_host.cpp)
// spoken over a running host's standard input and output, for every kit
// that starts one: the web-view tests' PageHost and the end-to-end run.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "child.hpp"

namespace testkit {

// Sends a protocol line and returns the answer line that starts with
// `answer` (nothing when none came in time).
std::optional<std::string> host_request(desktop_test::Child& host, const std::string& line, const std::string& answer,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs an async function body in the page; its value, or
// {"script-error": answer} when it threw, or "no answer".
nlohmann::json host_eval(desktop_test::Child& host, const std::string& body);
// Calls a command through the page's bridge: [true, result] or
// [false, rejection].
nlohmann::json host_call(desktop_test::Child& host, const std::string& command,
                         const nlohmann::json& args = nlohmann::json::object());
// Waits until the expression is true in the page.
bool host_wait_for(desktop_test::Child& host, const std::string& expression, std::chrono::milliseconds limit);
// The page has loaded with the bridge in place.
inline constexpr const char* kPageReady =
    "document.readyState === 'complete' && typeof window.__VOCARIN_IPC__?.invoke === 'function'";

}  // namespace testkit
