// JSON values as they cross to the front end: key order is kept, floats are
// written in their shortest exact form, and text is never refused for bad
// UTF-8 (engine text may carry it) but repaired on output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vocarin::wire {

// Objects keep the order in which their keys were written.
using Json = nlohmann::ordered_json;

// A 32-bit float as the JSON number whose shortest text is the float's own
// shortest text (0.7f becomes 0.7, not 0.699999988...); null when not finite.
Json f32_value(float value);

// A 64-bit float as a JSON number (shortest round-trip text, whole values
// keep ".0"); null when not finite.
Json f64_value(double value);

// Compact text of a value: no spaces or line breaks, invalid UTF-8 replaced
// by U+FFFD instead of failing.
std::string dump(const Json& value);
std::string dump(const nlohmann::json& value);

// Shortest text of a 32-bit float (what f32_value writes, "1.0" for whole
// values).
std::string f32_text(float value);

}  // namespace vocarin::wire
