// Frames of the engine protocol: a little-endian u32 length, the JSON
// section, a u32 length and the samples section (little-endian f32). Each
// section holds at most 1 GiB.
#pragma once

#include "engine/protocol/fd_io.hpp"
#include "engine/protocol/messages.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocarin::protocol {

inline constexpr std::uint64_t kMaxSectionBytes = 1ull << 30;

template <class M>
struct Frame {
  M message;
  std::vector<float> samples;
};

using RequestFrame = Frame<Request>;
using ResponseFrame = Frame<Response>;

// A frame, or none at the end of the stream (between frames), or an I/O
// error text.
template <class M>
using FrameRead = std::expected<std::optional<Frame<M>>, std::string>;

// Builds the whole frame in one buffer, writes it into the buffered writer
// and flushes it. Nothing is written when the message cannot be written or
// a section would be too large.
std::expected<void, std::string> write_request_frame(FdWriter& writer, const Request& request,
                                                     std::span<const float> samples = {});

// Writes the frame straight to the descriptor; the samples length is 0.
std::expected<void, std::string> write_response_frame(int fd, const Response& response);

// The complete bytes of a frame (what the writers send).
std::expected<std::vector<std::uint8_t>, std::string> encode_request_frame(const Request& request,
                                                                          std::span<const float> samples);
std::vector<std::uint8_t> encode_response_frame(const Response& response);

FrameRead<Request> read_request_frame(FdReader& reader);
FrameRead<Response> read_response_frame(FdReader& reader);

// Reads exactly `length` bytes; refuses a length above the section limit
// before reading anything.
std::expected<std::vector<std::uint8_t>, std::string> read_frame_section(FdReader& reader, std::uint64_t length);

std::vector<float> pcm_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vocarin::protocol
