// The C interface's own behaviour: status texts, initialisers, the
// extension-struct check and the guards every entry runs in.
#include "c_interface.hpp"
#include "header_c.h"
#include "kit/engine/log_capture.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using transcribe::ext_struct_check;

// The two last rows lie outside the known codes, 22 just above the 21 row and -1 below zero, and
// both must give the fallback text rather than read past a table.
TEST(EngineApi, VersionAndStatusTexts) {
  EXPECT_STREQ(transcribe_version(), "0.4.1");
  const struct {
    transcribe_status status;
    const char* text;
  } cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {4, "gguf load error"},
      {8, "backend error"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "output repetition: decode stopped when the output began repeating itself"},
      {21, "input audio too short"},
      {22, "unknown status"},
      {-1, "unknown status"},
  };
  for (const auto& c : cases) EXPECT_STREQ(transcribe_status_str(c.status), c.text) << c.status;
}

// Runs an initialiser over a buffer filled with 0xAB and checks that it wrote
// exactly `size` bytes: struct_size = size, then the given expectation.
struct InitCase {
  const char* name;
  // Bytes the initialiser must write. It is compared with the stored struct_size and marks where
  // the untouched 0xAB tail has to begin.
  size_t size;
  // Takes void* so that initialisers of different struct types fit one table; each is called with
  // the buffer and then with null.
  std::function<void(void*)> init;
  std::function<void(const unsigned char*)> check;
};

// Starts at byte 8 because the first eight bytes hold struct_size. The entries of skip are byte
// offsets, not fields, so a four-byte field at 12 needs 12, 13, 14 and 15. Working on raw bytes
// also requires any padding to be zero.
void expect_zero_except(const unsigned char* p, size_t size, std::vector<size_t> skip) {
  for (size_t i = 8; i < size; ++i) {
    bool skipped = false;
    for (size_t s : skip) skipped = skipped || i == s;
    if (!skipped) {
      EXPECT_EQ(p[i], 0) << "byte " << i;
    }
  }
}

TEST(EngineApi, InitialisersWriteSizeAndDefaults) {
  // The inner lambda copies size, since it runs long after this call has returned.
  auto zero = [](size_t size) { return [size](const unsigned char* p) { expect_zero_except(p, size, {}); }; };
  const std::vector<InitCase> cases = {
      {"capabilities", 56, [](void* p) { transcribe_capabilities_init(static_cast<transcribe_capabilities*>(p)); }, zero(56)},
      {"load_params", 32, [](void* p) { transcribe_load_params_init(static_cast<transcribe_load_params*>(p)); }, zero(32)},
      {"init_backends_params", 24,
       [](void* p) { transcribe_init_backends_params_init(static_cast<transcribe_init_backends_params*>(p)); },
       [](const unsigned char* p) {
         auto* s = reinterpret_cast<const transcribe_init_backends_params*>(p);
         EXPECT_EQ(s->backend_dir, nullptr);
         EXPECT_EQ(s->allowed_backends, 0xFFFFFFFFu);
         EXPECT_EQ(s->reserved, 0);
       }},
      {"device_info", 64, [](void* p) { transcribe_device_info_init(static_cast<transcribe_device_info*>(p)); }, zero(64)},
      {"session_params", 24, [](void* p) { transcribe_session_params_init(static_cast<transcribe_session_params*>(p)); }, zero(24)},
      {"run_params", 104, [](void* p) { transcribe_run_params_init(static_cast<transcribe_run_params*>(p)); },
       [](const unsigned char* p) {
         auto* s = reinterpret_cast<const transcribe_run_params*>(p);
         EXPECT_EQ(s->timestamps, 1);
         EXPECT_EQ(s->spec_k_drafts, -1);
         // The skipped ranges cover the two non-zero defaults asserted above: -1 sets all four of
         // its bytes and 1 sets one of them. Everything else after struct_size must still be zero.
         expect_zero_except(p, 104, {12, 13, 14, 15, 64, 65, 66, 67});
       }},
      {"stream_params", 24, [](void* p) { transcribe_stream_params_init(static_cast<transcribe_stream_params*>(p)); }, zero(24)},
      {"stream_update", 48, [](void* p) { transcribe_stream_update_init(static_cast<transcribe_stream_update*>(p)); }, zero(48)},
      {"token", 48, [](void* p) { transcribe_token_init(static_cast<transcribe_token*>(p)); }, zero(48)},
      {"word", 48, [](void* p) { transcribe_word_init(static_cast<transcribe_word*>(p)); }, zero(48)},
      {"segment", 56, [](void* p) { transcribe_segment_init(static_cast<transcribe_segment*>(p)); }, zero(56)},
      {"speaker_segment", 32, [](void* p) { transcribe_speaker_segment_init(static_cast<transcribe_speaker_segment*>(p)); }, zero(32)},
      {"timings", 24, [](void* p) { transcribe_timings_init(static_cast<transcribe_timings*>(p)); }, zero(24)},
      {"whisper_run_ext", 80, [](void* p) { transcribe_whisper_run_ext_init(static_cast<transcribe_whisper_run_ext*>(p)); },
       [](const unsigned char* p) {
         auto* s = reinterpret_cast<const transcribe_whisper_run_ext*>(p);
         // Compares the tag as it lies in memory, which pins its byte order; the next check ties
         // the same value to the macro.
         EXPECT_EQ(std::memcmp(p + 8, "WHRN", 4), 0);
         EXPECT_EQ(s->tag, TRANSCRIBE_WHISPER_RUN_EXT_TAG);
         EXPECT_EQ(s->initial_prompt, nullptr);
         EXPECT_EQ(s->prompt_tokens, nullptr);
         EXPECT_EQ(s->n_prompt_tokens, 0u);
         EXPECT_EQ(s->prompt_condition, 0);
         EXPECT_EQ(s->condition_on_prev_tokens, 0);
         EXPECT_EQ(s->max_prev_context_tokens, 223);
         EXPECT_FLOAT_EQ(s->temperature, 0.0f);
         EXPECT_FLOAT_EQ(s->temperature_inc, 0.2f);
         EXPECT_FLOAT_EQ(s->compression_ratio_thold, 2.4f);
         EXPECT_FLOAT_EQ(s->logprob_thold, -1.0f);
         EXPECT_FLOAT_EQ(s->no_speech_thold, 0.6f);
         EXPECT_EQ(s->seed, 0u);
         EXPECT_FLOAT_EQ(s->max_initial_timestamp, 1.0f);
       }},
      {"struct24", 24, [](void* p) { transcribe_init_struct24(p); }, zero(24)},
      {"struct32", 32, [](void* p) { transcribe_init_struct32(p); }, zero(32)},
      {"struct48", 48, [](void* p) { transcribe_init_struct48(p); }, zero(48)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The largest struct in the table takes 104 bytes, so at least 56 guard bytes follow each one.
    // The alignment lets the buffer be viewed as structs with eight-byte members.
    alignas(8) unsigned char buffer[160];
    // A non-zero fill makes a byte that the initialiser forgot fail the zero check, and shows any
    // write beyond the end.
    std::memset(buffer, 0xAB, sizeof buffer);
    c.init(buffer);
    uint64_t size = 0;
    std::memcpy(&size, buffer, sizeof size);
    EXPECT_EQ(size, c.size);
    c.check(buffer);
    // ASSERT stops at the first overwritten byte instead of reporting the whole tail. It also
    // leaves the test, so later rows do not run.
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "wrote past the struct at " << i;
    c.init(nullptr);  // ignored
  }
}

TEST(EngineApi, ExtStructCheck) {
  // The layout adds up to 8 + 4 + 4 + 64 = 80 bytes. Rows claiming 200 or 4096 exceed the real
  // object, so the check must not read as far as struct_size says.
  struct Ext {
    uint64_t struct_size;
    uint32_t tag;
    uint32_t reserved;
    uint8_t payload[64];
  };
  const uint32_t whrn = TRANSCRIBE_WHISPER_RUN_EXT_TAG;
  const uint32_t other = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
  // The rows fix the order of the checks. Sizes 8 and 15 cannot hold the 16-byte header and give
  // 14. Size 16 with the other tag gives 1 although 16 is below the minimum of 80, so the tag is
  // judged before min_size. With the right tag, 79 gives 14, while 80 and anything larger pass.
  const struct {
    uint64_t size;
    uint32_t tag;
    uint64_t min_size;
    transcribe_status want;
  } cases[] = {
      {8, whrn, 80, 14},    {15, whrn, 16, 14},  {16, other, 80, 1},  {80, other, 80, 1},
      {4096, other, 16, 1}, {79, whrn, 80, 14},  {80, whrn, 80, 0},   {200, whrn, 80, 0},
  };
  // An absent extension is valid and counts as ok.
  EXPECT_EQ(ext_struct_check(nullptr, whrn, 80), 0);
  for (const auto& c : cases) {
    Ext ext{};
    ext.struct_size = c.size;
    ext.tag = c.tag;
    EXPECT_EQ(ext_struct_check(&ext, whrn, c.min_size), c.want) << "size " << c.size << " tag " << c.tag;
  }
}

TEST(EngineApi, GuardsTurnExceptionsIntoStatusesAndMessages) {
  testkit::LogCapture log;
  const struct {
    const char* what;
    std::function<void()> thrower;
    transcribe_status status;
    const char* message;
    // Teardown has no out-of-memory wording, so bad_alloc appears through its what() text, which
    // the standard library chooses.
    const char* teardown_message;
  } cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, 7, "entry_x: out of memory",
       "entry_x: caught backend exception during teardown: std::bad_alloc"},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, 8, "entry_x: caught backend exception: boom",
       "entry_x: caught backend exception during teardown: boom"},
      {"int", [] { throw 42; }, 8, "entry_x: caught unknown backend exception",
       "entry_x: caught unknown backend exception during teardown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts below demand exactly one match, so messages from the previous guard or row must
    // be gone first.
    log.clear();
    EXPECT_EQ(transcribe::guard_status("entry_x", [&]() -> transcribe_status {
                c.thrower();
                return 0;
              }),
              c.status);
    EXPECT_EQ(log.count(3, c.message), 1u) << log.dump();

    log.clear();
    // This guard hands back no status, so the log is where the swallowed exception shows. It is
    // expected under 2, not the 3 used for the other guards.
    transcribe::guard_teardown("entry_x", [&] { c.thrower(); });
    EXPECT_EQ(log.count(2, c.teardown_message), 1u) << log.dump();

    log.clear();
    // The fallback -7 differs from the lambda's 1 and from the statuses in the table, so getting
    // it back proves that the fallback was used.
    EXPECT_EQ(transcribe::guard_query<int>("entry_x", -7, [&] {
                c.thrower();
                return 1;
              }),
              -7);
    // A query has no out-of-memory form: it reports any exception as such.
    const char* query_message = c.status == 7 ? "entry_x: caught backend exception: std::bad_alloc" : c.message;
    EXPECT_EQ(log.count(3, query_message), 1u) << log.dump();
  }
  log.clear();
  // Without an exception the status passes through unchanged. A non-zero 5 shows that the guard
  // logs exceptions, not failing statuses.
  EXPECT_EQ(transcribe::guard_status("entry_x", [] { return transcribe_status{5}; }), 5);
  EXPECT_EQ(log.messages().size(), 0u);
}

TEST(EngineApi, StructCopiesHonourCallerSize) {
  // An input shorter than the full layout keeps the engine's defaults beyond
  // the caller's size; an output keeps the caller's struct_size and bytes.
  transcribe_run_params caller;
  transcribe_run_params_init(&caller);
  // The cut at 68 falls right after the bytes 64 to 67 that hold a non-zero default, so
  // spec_k_drafts still arrives while prompt lies beyond it.
  caller.struct_size = 68;
  caller.task = 1;
  caller.spec_k_drafts = 3;
  caller.prompt = "not part of a 68-byte layout";
  transcribe_run_params engine_side;
  // Must run before the copy: whatever the caller's 68 bytes do not cover keeps the value set
  // here.
  transcribe_run_params_init(&engine_side);
  transcribe::copy_struct_in(engine_side, caller);
  EXPECT_EQ(engine_side.task, 1);
  EXPECT_EQ(engine_side.spec_k_drafts, 3);
  EXPECT_EQ(engine_side.prompt, nullptr);

  transcribe_segment record{};
  record.struct_size = 56;
  record.t0_ms = 10;
  record.text = "x";
  record.speaker_id = 4;
  transcribe_segment out;
  std::memset(&out, 0xCD, sizeof out);
  // Set after the memset, which would overwrite it. The copy reads it to learn how much room the
  // caller has.
  out.struct_size = 48;
  transcribe::copy_struct_out(out, record);
  EXPECT_EQ(out.struct_size, 48u);
  EXPECT_EQ(out.t0_ms, 10);
  EXPECT_STREQ(out.text, "x");
  const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
  // The record was zeroed and then partly filled, so its own tail is not 0xCD; these eight bytes
  // survive only if the copy stopped at 48.
  for (size_t i = 48; i < 56; ++i) EXPECT_EQ(bytes[i], 0xCD);
}

TEST(EngineApi, EveryDeclaredEntryIsDefined) {
  // Without this an empty table would let the loop below pass without checking anything.
  ASSERT_GT(c_entry_count(), 0u);
  for (size_t i = 0; i < c_entry_count(); ++i) EXPECT_NE(c_entry(i), nullptr) << i;
  EXPECT_EQ(c_whisper_tag(), TRANSCRIBE_WHISPER_RUN_EXT_TAG);
}

}  // namespace
