// The wire grammar's readers of the records the program exchanges with the
// page (commands' arguments and answers, event payloads): the first byte
// picks the record type, the rest is JSON text read as that record, as an
// object of its keys or an array of its values in key order. What reads
// writes again and reads back to the same text, unless it held a number
// beyond single precision.
#include "fuzz_kit.hpp"
#include "lib/base/wire/record.hpp"
#include "wire_records.hpp"

#include <string>
#include <tuple>

namespace wire = vocarin::wire;

namespace {

template <class T>
void read_as(const wire::Json& value) {
  auto first = wire::read<T>(value);
  if (!first) {
    FUZZ_CHECK(!first.error().empty(), "a refusal says why");
    return;
  }
  const std::string written = wire::write(*first);
  if (fuzzkit::beyond_single_precision(value)) return;
  auto reparsed = wire::Json::parse(written, nullptr, false);
  FUZZ_CHECK(!reparsed.is_discarded(), "what the writer writes is JSON");
  auto again = wire::read<T>(reparsed);
  FUZZ_CHECK(again.has_value(), "what the writer writes reads back");
  FUZZ_CHECK(wire::write(*again) == written, "a written record reads back to the same text");
}

using Records = fuzzkit::WireRecords;

template <std::size_t... I>
void read_picked(std::size_t pick, const wire::Json& value, std::index_sequence<I...>) {
  ((pick == I ? read_as<std::tuple_element_t<I, Records>>(value) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = std::tuple_size_v<Records>;
  auto value = wire::Json::parse(fuzzkit::as_text(data + 1, size - 1), nullptr, false);
  if (value.is_discarded()) return 0;
  read_picked(data[0] % count, value, std::make_index_sequence<count>{});
  return 0;
}
