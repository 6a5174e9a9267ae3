/*
 * Reports failures that stop the program and ends the process with a code. fatal prints, calls the
 * installed reporter if there is one, then exits through end_process. The reporter is shared
 * between threads and guarded by a mutex.
 */
#include "desktop/fatal.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <format>
#include <mutex>
#include <string>

namespace desktop {

namespace {

std::mutex reporter_mutex;
std::function<void(std::string_view)> reporter;

}  // namespace

void set_startup_reporter(std::function<void(std::string_view)> r) {
  std::lock_guard lock(reporter_mutex);
  reporter = std::move(r);
}

void report_startup_failure(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  // The reporter is copied under the lock and called outside it, so it may call
  // set_startup_reporter itself without deadlocking.
  std::function<void(std::string_view)> r;
  {
    std::lock_guard lock(reporter_mutex);
    r = reporter;
  }
  if (r) r(text);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit does not flush stdio buffers, hence the two flushes before it.
  _exit(code);
}

void fatal(std::string_view text) {
  report_startup_failure(text);
  end_process(101);
}

namespace {

struct StackThread {
  std::function<void()> fn;
  std::string error;
  bool failed = false;
};

void* stack_thread_main(void* arg) {
  auto* t = static_cast<StackThread*>(arg);
  // An exception leaving a thread's start function would terminate the program, so it is recorded
  // for the waiting thread instead.
  try {
    t->fn();
  } catch (const std::exception& e) {
    t->failed = true;
    t->error = e.what();
  } catch (...) {
    t->failed = true;
    t->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

void run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  StackThread t{std::move(fn), {}, false};
  // The shift turns bytes into whole MiB: 8388608 gives 8.
  const std::string cannot = std::format("unable to create thread with {}MiB stack", stack_bytes >> 20);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fatal(cannot);
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    fatal(cannot);
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, stack_thread_main, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(cannot);
  // The new thread uses t on this stack frame, so the join must come before t.failed is read or
  // the function returns.
  pthread_join(thread, nullptr);
  if (t.failed) {
    std::fprintf(stderr, "generated application context failed during creation: %s\n", t.error.c_str());
    end_process(101);
  }
}

}  // namespace desktop
