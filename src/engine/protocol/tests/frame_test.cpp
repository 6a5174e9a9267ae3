/*
 * Checks frames byte by byte in both directions: a little-endian 32-bit length, the JSON text, a
 * second length counted in bytes, then the float samples. Expected frames are assembled by hand
 * from small byte helpers, so the encoder is not tested against itself. Reading tests feed such
 * bytes through an unlinked temporary file, whose offset shows how much was consumed, or through a
 * pipe. Read results have two layers: an error for a broken frame, and a success without a value
 * for a stream that ends between frames.
 */
#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vocarin::protocol {
namespace {

// A file holding the given bytes, opened for reading.
class BytesFile {
 public:
  // The name is unlinked at once, so the file lives only as long as the descriptor. The descriptor
  // serves for writing too, so the offset is moved back to the start before a reader gets it.
  explicit BytesFile(const std::vector<std::uint8_t>& bytes) {
    // Must be a writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/frame_test_XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    if (!bytes.empty()) {
      EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~BytesFile() { ::close(fd_); }
  int fd() const { return fd_; }
  // Seeking by zero from the current position reports the offset without moving it.
  off_t offset() const { return ::lseek(fd_, 0, SEEK_CUR); }

 private:
  int fd_;
};

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Each cast keeps the low eight bits, so 7 gives 7, 0, 0, 0 and 1073741825 (0x40000001) gives 1,
// 0, 0, 0x40.
std::vector<std::uint8_t> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fifteen bytes: a length of 7 (five letters and two quotes), the text, and a zero length for no
// samples.
const std::vector<std::uint8_t> kHello = cat({le32(7), bytes_of("\"Hello\""), le32(0)});

TEST(FrameWrite, FixedBytes) {
  auto hello = encode_request_frame(request::Hello{}, {});
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, kHello);
  const float samples[] = {1.0f, -0.5f};
  auto feed = encode_request_frame(request::StreamFeed{}, samples);
  ASSERT_TRUE(feed);
  // 1.0f is 0x3F800000 and -0.5f is 0xBF000000, both stored low byte first. The second length is 8
  // because it counts bytes, not samples.
  EXPECT_EQ(*feed, cat({le32(12), bytes_of("\"StreamFeed\""), le32(8), {0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF}}));
  EXPECT_EQ(feed->size(), 28u);

  const auto response = encode_response_frame(response::Error{"x"});
  ASSERT_GE(response.size(), 4u);
  // A response frame also ends with a samples length, which is zero.
  EXPECT_EQ(std::vector(response.end() - 4, response.end()), le32(0));
}

TEST(FrameWrite, TooManySamplesWritesNothing) {
  // 268435457 floats of untouched zero pages: nothing is read or copied.
  const std::size_t n = 268435457;
  // The span covers 268435457 * 4 = 1073741828 bytes, one float more than 1 GiB.
  void* pages = ::mmap(nullptr, n * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdWriter writer(fds[1]);
  auto r = write_request_frame(writer, request::StreamFeed{}, std::span(static_cast<const float*>(pages), n));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "frame section too large: 1073741828");
  ::close(fds[1]);
  char byte;
  // With the write end closed, a result of 0 means end of stream, which proves that not even the
  // first length was written.
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  ::munmap(pages, n * 4);
}

TEST(FrameWrite, WriteErrors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would kill the test process before
  // the error could be returned.
  std::signal(SIGPIPE, SIG_IGN);
  auto r = write_response_frame(fds[1], response::Hello{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  ::close(fds[1]);
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  auto bad = encode_request_frame(request::Load{std::string("\xc3"), Backend::Auto, {}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(FrameRead, EndOfStream) {
  BytesFile empty({});
  FdReader er(empty.fd());
  auto e = read_request_frame(er);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->has_value());

  BytesFile one(kHello);
  FdReader r(one.fd());
  auto first = read_request_frame(r);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(std::holds_alternative<request::Hello>((*first)->message));
  EXPECT_TRUE((*first)->samples.empty());
  auto end = read_request_frame(r);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(FrameRead, BrokenFrames) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view error;
  };
  // A first length cut short after one to three bytes has its own message, distinct from the clean
  // end at zero bytes; a cut anywhere later gives "failed to fill whole buffer". The two large
  // lengths sit on either side of the limit: 1073741824 is accepted, one more is refused.
  const Case cases[] = {
      {{7}, "unexpected end of file"},
      {{7, 0}, "unexpected end of file"},
      {{7, 0, 0}, "unexpected end of file"},
      {le32(0), "EOF while parsing a value at line 1 column 0"},
      {cat({le32(7), bytes_of("\"Hel")}), "failed to fill whole buffer"},
      {cat({le32(7), bytes_of("\"Hello\""), {0, 0}}), "failed to fill whole buffer"},
      {cat({le32(7), bytes_of("\"Hello\""), le32(8), {1, 2, 3}}), "failed to fill whole buffer"},
      {cat({le32(7), bytes_of("\"Hello\""), le32(6), {1, 2, 3, 4, 5, 6}}), "PCM section is not a whole number of f32s"},
      {le32(1073741825), "frame section too large: 1073741825"},
      // Passes the check, then the stream ends long before a GiB arrives.
      {cat({le32(1073741824), bytes_of("abc")}), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    BytesFile f(c.bytes);
    FdReader r(f.fd());
    auto got = read_request_frame(r);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(FrameRead, SectionsConsumedAsSpecified) {
  // A bad samples length is read completely before it is refused.
  BytesFile pcm(cat({le32(7), bytes_of("\"Hello\""), le32(6), {1, 2, 3, 4, 5, 6}, kHello}));
  FdReader r(pcm.fd(), 4);
  ASSERT_FALSE(read_request_frame(r));
  // The six bad bytes are gone from the stream, so the following frame reads normally.
  auto next = read_request_frame(r);
  ASSERT_TRUE(next && next->has_value());

  // An undecodable JSON section leaves the samples unread.
  BytesFile json(cat({le32(3), bytes_of("bad"), le32(4), {0, 0, 0x80, 0x3F}}));
  FdReader rj(json.fd(), 1);
  auto bad = read_request_frame(rj);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "expected value at line 1 column 1");
  // Four length bytes and three of text; the samples length after them is untouched.
  EXPECT_EQ(json.offset(), 7);

  BytesFile big(le32(1073741825));
  FdReader rb(big.fd());
  ASSERT_FALSE(read_request_frame(rb));
  // Only the length was taken, so the refusal comes before any attempt to read the section.
  EXPECT_EQ(big.offset(), 4);
}

TEST(FrameRead, SamplesThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<float> samples(50000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.25f - 7.0f;
  samples[3] = std::numeric_limits<float>::quiet_NaN();
  // The samples take 200000 bytes, more than a Linux pipe holds by default, so writing them on the
  // reading thread would block forever.
  std::thread writer_thread([&] {
    FdWriter w(fds[1]);
    EXPECT_TRUE(write_request_frame(w, request::Run{}, samples));
    EXPECT_TRUE(write_request_frame(w, request::StreamAbort{}));
    ::close(fds[1]);
  });
  FdReader r(fds[0]);
  auto run = read_request_frame(r);
  ASSERT_TRUE(run && run->has_value()) << (run ? "" : run.error());
  EXPECT_TRUE(std::holds_alternative<request::Run>((*run)->message));
  ASSERT_EQ((*run)->samples.size(), samples.size());
  // Compares bytes because the NaN at index 3 would never compare equal as a float.
  EXPECT_EQ(std::memcmp((*run)->samples.data(), samples.data(), samples.size() * 4), 0);
  auto abort = read_request_frame(r);
  ASSERT_TRUE(abort && abort->has_value());
  // The writer thread closes its end after the second frame, which is what lets this read finish.
  auto end = read_request_frame(r);
  ASSERT_TRUE(end && !end->has_value());
  writer_thread.join();
  ::close(fds[0]);
}

TEST(FrameRead, Pcm) {
  const std::vector<std::uint8_t> bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0xBF, 1, 0, 0, 0};
  const auto pcm = pcm_from_bytes(bytes);
  ASSERT_EQ(pcm.size(), 3u);
  EXPECT_EQ(pcm[0], 1.0f);
  EXPECT_EQ(pcm[1], -0.5f);
  EXPECT_GT(pcm[2], 0.0f);  // a denormal passes unchanged
  EXPECT_TRUE(pcm_from_bytes({}).empty());
}

}  // namespace
}  // namespace vocarin::protocol
