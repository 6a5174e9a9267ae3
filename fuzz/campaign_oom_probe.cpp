// A libFuzzer target for the campaign tooling's own test: the input "oom"
// asks for more memory than any campaign's malloc limit allows, every other
// input does nothing. It reads nothing from outside and is no fuzz target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 3 && std::memcmp(data, "oom", 3) == 0) {
    auto* volatile block = static_cast<char*>(std::malloc(std::size_t{2} << 30));
    if (block != nullptr) block[0] = 1;
    std::free(block);
  }
  return 0;
}
