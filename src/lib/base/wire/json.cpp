#include "lib/base/wire/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vocarin::wire {

namespace {

// Shortest text of a float that reads back to the same float.
std::string shortest(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

}  // namespace

Json f32_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The double nearest to the float's shortest decimal text prints as that
  // same text, so the front end reads exactly what the float means.
  const std::string text = shortest(value);
  double widened = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), widened);
  if (ec != std::errc{} || end != text.data() + text.size()) widened = static_cast<double>(value);
  return widened;
}

Json f64_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string f32_text(float value) { return dump(f32_value(value)); }

}  // namespace vocarin::wire
