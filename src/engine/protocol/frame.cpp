/*
 * Turns requests and responses into length-prefixed frames and reads them back. On the way out, a
 * message becomes JSON text, build_frame lays out both sections in one vector, and that vector is
 * written in one go. On the way in, read_frame takes the parts strictly in stream order: JSON
 * length, JSON, decoding, samples length, samples. After an error in the middle of a frame the
 * reader is no longer known to stand at a frame boundary, since nothing here searches for the next
 * one.
 */
#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <format>
#include <new>

namespace vocarin::protocol {

namespace {

static_assert(std::endian::native == std::endian::little, "frames are little-endian; so is every target");

// Memory reserved ahead of the bytes of a section: a corrupt length can
// then not make the reader allocate far more than actually arrives.
constexpr std::size_t kSectionReserve = 16u << 20;
// Bytes read into a section per read call.
constexpr std::size_t kReadStep = 64u << 10;

std::string too_large(std::uint64_t n) { return std::format("frame section too large: {}", n); }

// Copies byte by byte because the second length field follows the JSON text and so may be
// unaligned.
void put_u32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }

// Layout for 10 bytes of JSON and 3 samples: 4 + 10 + 4 + 12 = 30 bytes. Both sizes are checked
// against the section limit first, which also guarantees that they fit the u32 length fields.
std::expected<std::vector<std::uint8_t>, std::string> build_frame(const std::string& json,
                                                                 std::span<const float> samples) {
  if (json.size() > kMaxSectionBytes) return std::unexpected(too_large(json.size()));
  const std::uint64_t sample_bytes = static_cast<std::uint64_t>(samples.size()) * 4u;
  if (sample_bytes > kMaxSectionBytes) return std::unexpected(too_large(sample_bytes));
  std::vector<std::uint8_t> frame;
  try {
    frame.resize(8 + json.size() + sample_bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::format("memory allocation of {} bytes failed", 8 + json.size() + sample_bytes));
  }
  std::uint8_t* at = frame.data();
  put_u32(at, static_cast<std::uint32_t>(json.size()));
  std::memcpy(at + 4, json.data(), json.size());
  at += 4 + json.size();
  put_u32(at, static_cast<std::uint32_t>(sample_bytes));
  // An empty span may carry a null pointer, which memcpy must not be given even for a size of 0.
  if (sample_bytes) std::memcpy(at + 4, samples.data(), sample_bytes);
  return frame;
}

// Tells an end of stream before the first byte from one after some bytes have arrived; only the
// former can be a regular end between frames.
enum class Fill { Full, EndAtStart, EndInside };

// Fills `out` completely from the reader.
std::expected<Fill, std::string> fill(FdReader& reader, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = reader.read_some(out.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return got == 0 ? Fill::EndAtStart : Fill::EndInside;
    got += *n;
  }
  return Fill::Full;
}

// For a length in the middle of a frame. Here even an end before the first byte is an error,
// unlike for the first length in read_frame.
std::expected<std::uint32_t, std::string> read_length(FdReader& reader) {
  std::uint8_t bytes[4];
  auto r = fill(reader, bytes);
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r != Fill::Full) return std::unexpected(std::string("failed to fill whole buffer"));
  std::uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// Shared by both directions; `decode` turns the JSON text into an expected M. A failure in it
// returns before the samples section has been read, so those bytes stay in the stream.
template <class M, class Decode>
FrameRead<M> read_frame(FdReader& reader, Decode&& decode) {
  std::uint8_t bytes[4];
  auto first = fill(reader, bytes);
  if (!first) return std::unexpected(std::move(first.error()));
  if (*first == Fill::EndAtStart) return std::optional<Frame<M>>{};
  if (*first == Fill::EndInside) return std::unexpected(std::string("unexpected end of file"));
  std::uint32_t json_length;
  std::memcpy(&json_length, bytes, 4);

  auto json = read_frame_section(reader, json_length);
  if (!json) return std::unexpected(std::move(json.error()));
  auto message = decode(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!message) return std::unexpected(std::move(message.error()));
  // Swapping with an empty vector releases the JSON memory, which clear() would not do, before up
  // to 1 GiB of samples is read.
  std::vector<std::uint8_t>().swap(*json);

  auto samples_length = read_length(reader);
  if (!samples_length) return std::unexpected(std::move(samples_length.error()));
  auto samples = read_frame_section(reader, *samples_length);
  if (!samples) return std::unexpected(std::move(samples.error()));
  // Checked after the section has been consumed. A length of 10, for example, would give two
  // floats and leave 2 bytes over.
  if (*samples_length % 4 != 0) return std::unexpected(std::string("PCM section is not a whole number of f32s"));
  Frame<M> frame{std::move(*message), {}};
  try {
    frame.samples = pcm_from_bytes(*samples);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::format("memory allocation of {} bytes failed", samples->size()));
  }
  return std::optional<Frame<M>>{std::move(frame)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_request_frame(const Request& request,
                                                                          std::span<const float> samples) {
  std::string json;
  json.reserve(128);
  if (auto r = write_request_to(json, request); !r) return std::unexpected(std::move(r.error()));
  return build_frame(json, samples);
}

// Has no way to report an error: an empty vector means that the frame could not be built, as a
// real frame has at least its 8 length bytes.
std::vector<std::uint8_t> encode_response_frame(const Response& response) {
  std::string json;
  json.reserve(128);
  write_response_to(json, response);
  auto frame = build_frame(json, {});
  return frame ? std::move(*frame) : std::vector<std::uint8_t>{};
}

std::expected<void, std::string> write_request_frame(FdWriter& writer, const Request& request,
                                                     std::span<const float> samples) {
  auto frame = encode_request_frame(request, samples);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (auto r = writer.write_all(*frame); !r) return r;
  return writer.flush();
}

std::expected<void, std::string> write_response_frame(int fd, const Response& response) {
  std::string json;
  json.reserve(128);
  write_response_to(json, response);
  auto frame = build_frame(json, {});
  if (!frame) return std::unexpected(std::move(frame.error()));
  return write_all_fd(fd, *frame);
}

// A 20 MiB section reserves 16 MiB and fills that in steps of at most 64 KiB. Once the vector is
// full, one read through `chunk` makes it grow, and the spare capacity gained is again filled
// directly. A length of 0 returns an empty vector without touching the reader.
std::expected<std::vector<std::uint8_t>, std::string> read_frame_section(FdReader& reader, std::uint64_t length) {
  if (length > kMaxSectionBytes) return std::unexpected(too_large(length));
  std::vector<std::uint8_t> out;
  try {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kSectionReserve)));
    std::uint8_t chunk[kIoBufferSize];
    while (out.size() < length) {
      const std::size_t left = static_cast<std::size_t>(length - out.size());
      // Within the reservation, read straight into the vector; beyond it,
      // grow by what actually arrives.
      if (out.capacity() > out.size()) {
        // At most one pipe's worth at a time: a length that promises more
        // than arrives then costs no zero-filling of the whole reservation.
        const std::size_t want = std::min({left, out.capacity() - out.size(), kReadStep});
        const std::size_t at = out.size();
        out.resize(at + want);
        auto n = reader.read_some(std::span(out.data() + at, want));
        if (!n) return std::unexpected(std::move(n.error()));
        // Cuts off the zero-filled tail after a short read, so that out.size() is always the count
        // of bytes received.
        out.resize(at + *n);
        if (*n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
      } else {
        auto n = reader.read_some(std::span(chunk, std::min(left, sizeof chunk)));
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) return std::unexpected(std::string("failed to fill whole buffer"));
        out.insert(out.end(), chunk, chunk + *n);
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::format("memory allocation of {} bytes failed", length));
  }
  return out;
}

// Copies instead of casting, since the bytes need not be aligned for float. Up to 3 trailing bytes
// are dropped; read_frame has already refused such lengths.
std::vector<float> pcm_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

FrameRead<Request> read_request_frame(FdReader& reader) {
  return read_frame<Request>(reader, [](std::string_view json) { return read_request(json); });
}

FrameRead<Response> read_response_frame(FdReader& reader) {
  return read_frame<Response>(reader, [](std::string_view json) { return read_response(json); });
}

}  // namespace vocarin::protocol
