// Helpers for tests that start the fake worker (fake_worker.cpp): its path,
// its behaviour set through the environment that started workers inherit,
// and its report file.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace testkit {

inline const char* fake_worker_path() { return FAKE_WORKER_EXE; }

// Sets (or, given std::nullopt, removes) a variable of this process's
// environment for the life of the object and then restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(std::string name, std::nullopt_t);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh report file named in FAKE_WORKER_REPORT while the object lives.
class FakeWorkerReport {
 public:
  FakeWorkerReport();
  ~FakeWorkerReport();
  FakeWorkerReport(const FakeWorkerReport&) = delete;
  FakeWorkerReport& operator=(const FakeWorkerReport&) = delete;

  const std::string& path() const { return path_; }
  // Every line written so far, in order.
  std::vector<nlohmann::json> lines() const;
  // The start lines (one per process started) and the Load lines.
  std::vector<nlohmann::json> starts() const;
  std::vector<nlohmann::json> loads() const;
  // The requests a scripted worker reported, of one kind ("Run", "Load").
  std::vector<nlohmann::json> requests(const std::string& kind) const;

 private:
  std::string path_;
  ScopedEnv env_;
};

// A script file named in FAKE_WORKER_SCRIPT while the object lives (see
// fake_worker.cpp), with its position file removed at the end.
class FakeWorkerScript {
 public:
  explicit FakeWorkerScript(const nlohmann::json& script);
  ~FakeWorkerScript();
  FakeWorkerScript(const FakeWorkerScript&) = delete;
  FakeWorkerScript& operator=(const FakeWorkerScript&) = delete;

  const std::string& path() const { return path_; }
  // Replaces the script (the position carries on).
  void write(const nlohmann::json& script) const;

 private:
  std::string path_;
  ScopedEnv env_;
};

}  // namespace testkit
