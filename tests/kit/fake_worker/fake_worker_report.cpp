/*
 * Hands temporary files to started processes through environment variables and parses the report
 * file back as one JSON value per line. Both file guards declare path_ before env_, because the
 * file must exist before the variable can name it. On destruction the body unlinks the files
 * first, and then env_ restores the old value.
 */
#include "fake_worker/fake_worker_report.hpp"

#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace testkit {
namespace {

// mkstemp fills in the XXXXXX inside the string itself and creates the file. The descriptor is
// closed at once because later users open the file by name.
std::string fresh_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir ? dir : "/tmp") + "/fake_worker_report_XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::close(fd);
  return name;
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer from getenv. old_ stays empty for an
  // unset variable, so the destructor removes it instead of leaving it set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name, std::nullopt_t) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FakeWorkerReport::FakeWorkerReport() : path_(fresh_file()), env_("FAKE_WORKER_REPORT", path_) {}

FakeWorkerReport::~FakeWorkerReport() { ::unlink(path_.c_str()); }

std::vector<nlohmann::json> FakeWorkerReport::lines() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path_);
  std::string line;
  // Empty lines are skipped because parse throws on empty input, as it does on a malformed line.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> FakeWorkerReport::starts() const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines())
    if (l.contains("argv")) out.push_back(l);
  return out;
}

std::vector<nlohmann::json> FakeWorkerReport::loads() const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines())
    if (l.contains("load")) out.push_back(l["load"]);
  return out;
}

// A line without "request" counts as "", so it matches no real kind.
std::vector<nlohmann::json> FakeWorkerReport::requests(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (auto& l : lines())
    if (l.value("request", "") == kind) out.push_back(l);
  return out;
}

FakeWorkerScript::FakeWorkerScript(const nlohmann::json& script)
    : path_(fresh_file()), env_("FAKE_WORKER_SCRIPT", path_) {
  write(script);
}

FakeWorkerScript::~FakeWorkerScript() {
  ::unlink(path_.c_str());
  ::unlink((path_ + ".pos").c_str());
}

void FakeWorkerScript::write(const nlohmann::json& script) const {
  // The stream closes on return, so the whole script is on disk before the caller goes on.
  std::ofstream out(path_, std::ios::trunc);
  out << script.dump();
}

}  // namespace testkit
