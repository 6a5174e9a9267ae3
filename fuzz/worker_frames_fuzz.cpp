// Frames of the engine protocol in both directions: the bytes are a stream
// on a descriptor, read frame by frame as the worker (requests) and the
// supervisor (responses) read it, and as the JSON section alone by every
// message and record reader. What reads must write again and read back to
// the same text, unless it held a number beyond single precision.
#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"
#include "fuzz_kit.hpp"

#include <nlohmann/json.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace protocol = vocarin::protocol;

namespace {

// A descriptor holding exactly the bytes, positioned at their start.
int stream_of(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0, "write to memfd");
    done += static_cast<std::size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0, "rewind memfd");
  return fd;
}

template <class Read>
void read_all_frames(const std::uint8_t* data, std::size_t size, Read read) {
  const int fd = stream_of(data, size);
  protocol::FdReader reader(fd);
  // Every frame takes at least 8 bytes, so a stream ends within size/8+1.
  for (std::size_t i = 0; i <= size / 8 + 1; ++i) {
    auto frame = read(reader);
    if (!frame || !frame->has_value()) {
      ::close(fd);
      return;
    }
  }
  FUZZ_CHECK(false, "more frames than the stream can hold");
}

template <class M, class ReadFn, class WriteFn>
void check_round_trip(std::string_view text, ReadFn read, WriteFn write) {
  auto first = read(text);
  if (!first) {
    FUZZ_CHECK(first.error().find(" at line ") != std::string::npos, "errors name their line and column");
    return;
  }
  const std::string written = write(*first);
  auto again = read(written);
  if (!again && fuzzkit::beyond_single_precision(nlohmann::json::parse(text, nullptr, false))) return;
  FUZZ_CHECK(again.has_value(), "what the writer writes reads back");
  FUZZ_CHECK(write(*again) == written, "a written message reads back to the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_all_frames(data, size, [](protocol::FdReader& r) { return protocol::read_request_frame(r); });
  read_all_frames(data, size, [](protocol::FdReader& r) { return protocol::read_response_frame(r); });

  const std::string_view text = fuzzkit::as_text(data, size);
  check_round_trip<protocol::Request>(
      text, [](std::string_view t) { return protocol::read_request(t); },
      [](const protocol::Request& r) {
        auto w = protocol::write_request(r);
        FUZZ_CHECK(w.has_value(), "a request read from JSON writes");
        return *w;
      });
  check_round_trip<protocol::Response>(
      text, [](std::string_view t) { return protocol::read_response(t); },
      [](const protocol::Response& r) { return protocol::write_response(r); });
  check_round_trip<protocol::Transcript>(
      text, [](std::string_view t) { return protocol::read_transcript(t); },
      [](const protocol::Transcript& t) { return protocol::write_transcript(t); });
  check_round_trip<protocol::RunOptions>(
      text, [](std::string_view t) { return protocol::read_run_options(t); },
      [](const protocol::RunOptions& o) { return protocol::write_run_options(o); });
  check_round_trip<std::vector<vocarin::ComputeDevice>>(
      text, [](std::string_view t) { return protocol::read_device_list(t); },
      [](const std::vector<vocarin::ComputeDevice>& d) { return protocol::write_device_list(d); });
  (void)protocol::read_segment_array(text);
  (void)protocol::read_speaker_segment_array(text);
  (void)protocol::read_word_array(text);
  (void)protocol::read_token_array(text);
  (void)protocol::deserialize_compute_device(text);
  return 0;
}
