// Reading what a run dumped: the folder TRANSCRIBE_DUMP_DIR names, emptied
// before the run so that files of an earlier run cannot stand in for the
// ones under test, each tap's NAME.json (stage, shape) and NAME.f32, and
// the check of a table of expected taps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

namespace testkit {

// The dump folder, emptied and created again; empty when the variable is unset.
inline std::filesystem::path fresh_dump_folder() {
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  const std::filesystem::path folder = dir;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// The text of NAME.json, or "" when the tap was not written.
inline std::string dump_json(const std::filesystem::path& folder, const std::string& name) {
  std::ifstream in(folder / (name + ".json"));
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of `"key": ` up to its end: a quoted string without its quotes,
// or a bracketed list with its brackets; "" when the key is absent.
inline std::string dump_field(const std::string& json, const std::string& key) {
  const std::string open = "\"" + key + "\": ";
  const size_t at = json.find(open);
  if (at == std::string::npos) return {};
  const size_t from = at + open.size();
  if (from >= json.size()) return {};
  if (json[from] == '"') {
    const size_t end = json.find('"', from + 1);
    return end == std::string::npos ? std::string() : json.substr(from + 1, end - from - 1);
  }
  const size_t end = json.find(']', from);
  return end == std::string::npos ? std::string() : json.substr(from, end - from + 1);
}

// A written tap as the tests compare it: "stage" and "shape" ("[a, b]").
struct DumpedTap {
  bool written = false;
  std::string stage;
  std::string shape;
};

inline DumpedTap dumped_tap(const std::filesystem::path& folder, const std::string& name) {
  const std::string json = dump_json(folder, name);
  if (json.empty() || !std::filesystem::exists(folder / (name + ".f32"))) return {};
  return {true, dump_field(json, "stage"), dump_field(json, "shape")};
}

// A tap the run must have written, with its stage and its shape.
struct ExpectedTap {
  std::string name;
  std::string stage;
  std::string shape;
};

// One failure for each tap that is missing or differs in stage or shape.
inline void expect_dumped(const std::filesystem::path& folder, const std::vector<ExpectedTap>& taps) {
  for (const ExpectedTap& t : taps) {
    SCOPED_TRACE(t.name);
    const DumpedTap d = dumped_tap(folder, t.name);
    EXPECT_TRUE(d.written);
    if (!d.written) continue;
    EXPECT_EQ(d.stage, t.stage);
    EXPECT_EQ(d.shape, t.shape);
  }
}

// The floats of NAME.f32 (empty when missing).
inline std::vector<float> dump_values(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path path = folder / (name + ".f32");
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::vector<float> v(static_cast<size_t>(bytes / sizeof(float)));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

// Values against a reference of the same row-major layout: the worst
// |got - want| over the largest |want|; infinity when the sizes differ.
template <class Got>
double rel_error(const Got& got, const std::vector<std::vector<double>>& want) {
  std::vector<double> a, b;
  for (const auto& row : got) {
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(row)>>) a.push_back(static_cast<double>(row));
    else a.insert(a.end(), row.begin(), row.end());
  }
  for (const auto& row : want) b.insert(b.end(), row.begin(), row.end());
  if (b.empty() || a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double diff = 0.0, scale = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return diff / scale;
}

// A dumped tap against reference rows (see rel_error); infinity when missing.
inline double dump_rel_error(const std::filesystem::path& folder, const std::string& name,
                             const std::vector<std::vector<double>>& want) {
  return rel_error(dump_values(folder, name), want);
}

}  // namespace testkit
