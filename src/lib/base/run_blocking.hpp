// Blocking work handed off from a command: the work runs on the runtime's
// blocking pool and its result is delivered on the async pool, so no
// command thread waits for it.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <string>

#include "desktop/app.hpp"

namespace vocarin {

// Runs `work` on a blocking task and completes with its value on the
// runtime; what the task throws becomes the error text.
template <class T>
void run_blocking(const desktop::AppHandle& app, std::function<std::expected<T, std::string>()> work,
                  std::function<void(std::expected<T, std::string>)> done) {
  app.runtime().spawn_blocking(
      std::function<std::expected<T, std::string>()>([work = std::move(work)]() -> std::expected<T, std::string> {
        try {
          return work();
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        } catch (...) {
          return std::unexpected(std::string("the blocking task failed"));
        }
      }),
      std::move(done));
}

}  // namespace vocarin
