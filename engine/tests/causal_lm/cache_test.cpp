// The KV cache (allocation, growth, release), the capacity and prefill
// chunk rules, the chunk mask and the arg-max helper.
#include "argmax.hpp"
#include "causal_lm/causal_lm.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace transcribe;

TEST(ArgMax, FirstMaximumWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    int32_t want;
  };
  // These results fit a scan that starts at index 0 and moves only on a strictly greater value.
  // Ties keep the earlier index, a leading NaN is never beaten because comparisons with it are
  // false, a later NaN is passed over, and empty input gives 0.
  for (const Case& c : {Case{{}, 0}, Case{{5.0f}, 0}, Case{{1.0f, 3.0f, 3.0f}, 1}, Case{{nan, 2.0f}, 0},
                        Case{{1.0f, nan, 2.0f}, 2}, Case{{-1.0f, -0.5f, -2.0f}, 1}})
    EXPECT_EQ(argmax_f32(c.v.data(), static_cast<int32_t>(c.v.size())), c.want) << c.v.size();
}

TEST(KvCapacity, CoarseSizes) {
  struct Case {
    int needed, maximum, want;
  };
  // The need is rounded up to 1024, 2048, 4096 and so on, then cut to the maximum: 5000 rounds to
  // 8192 but ends at 6000. A maximum of 0 gives 0 even though ten positions are needed.
  for (const Case& c : {Case{1, 448, 448}, Case{1000, 100000, 1024}, Case{1025, 100000, 2048},
                        Case{2049, 100000, 4096}, Case{4096, 100000, 4096}, Case{4097, 100000, 8192},
                        Case{5000, 6000, 6000}, Case{10, 0, 0}, Case{0, 100, 100}})
    EXPECT_EQ(kv_capacity_for(c.needed, c.maximum), c.want) << c.needed << " " << c.maximum;
}

// Restores the variable after the case.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may become invalid once the variable
    // is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  // An empty optional means the variable was unset, which differs from set but empty.
  std::optional<std::string> old_;
};

TEST(PrefillChunk, SwitchInRangeOrDefaultWithWarning) {
  struct Case {
    const char* value;
    int want;
    bool warned;
  };
  // Unset and empty both give the default silently. A value that is no number or lies outside
  // 1..32768 gives the default with a warning.
  for (const Case& c : {Case{nullptr, 2048, false}, Case{"", 2048, false}, Case{"512", 512, false},
                        Case{"32768", 32768, false}, Case{"40000", 2048, true}, Case{"0", 2048, true},
                        Case{"abc", 2048, true}, Case{"-5", 2048, true}}) {
    testkit::LogCapture log;
    ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", c.value);
    EXPECT_EQ(prefill_chunk_size(), c.want) << (c.value ? c.value : "unset");
    if (c.warned) {
      // Every case that warns has a non-null value, so the concatenation is valid. The escaped
      // bytes are a UTF-8 dash and must match the log line byte for byte.
      const std::string line = std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                               " out of range (1..32768) \xE2\x80\x94 using 2048";
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, line)) << log.dump();
    } else {
      EXPECT_EQ(log.count(-1, "TRANSCRIBE_PREFILL_CHUNK"), 0u);
    }
  }
}

TEST(PrefillMask, RowsOpenUpToTheirPosition) {
  // The fill value 7 is neither open nor closed, so an entry the function failed to write would be
  // caught.
  std::vector<ggml_fp16_t> m(8 * 3, ggml_fp32_to_fp16(7.0f));
  ASSERT_TRUE(causal_lm_prefill_mask(m.data(), 8, 3, 2));
  for (int i = 0; i < 3; ++i)
    for (int p = 0; p < 8; ++p) {
      const float v = ggml_fp16_to_fp32(m[static_cast<size_t>(i) * 8 + p]);
      // With 2 past positions, chunk row i sees 2 + i + 1 positions: row 0 opens 0..2 and row 2
      // opens 0..4.
      if (p < 3 + i)
        EXPECT_EQ(v, 0.0f) << i << "," << p;
      else
        EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << p;
    }
  testkit::LogCapture log;
  std::vector<ggml_fp16_t> small(4 * 3, ggml_fp32_to_fp16(7.0f));
  // Two past positions plus a chunk of three need five columns, but only four exist. The refusal
  // must leave the buffer as it was.
  EXPECT_FALSE(causal_lm_prefill_mask(small.data(), 4, 3, 2));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"));
  for (ggml_fp16_t v : small) EXPECT_EQ(ggml_fp16_to_fp32(v), 7.0f);
  EXPECT_FALSE(causal_lm_prefill_mask(nullptr, 8, 3, 2));
  EXPECT_FALSE(causal_lm_prefill_mask(small.data(), 4, 0, 0));
  EXPECT_FALSE(causal_lm_prefill_mask(small.data(), 4, 1, -1));
}

class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(backend, nullptr);
  }
  void TearDown() override {
    // The cache goes first because its buffer was allocated from this backend.
    kv_cache_free(kv);
    ggml_backend_free(backend);
  }
  ggml_backend_t backend = nullptr;
  KvCache kv;
  testkit::LogCapture log;
};

TEST_F(Cache, InitSizesTypesAndNames) {
  ASSERT_TRUE(kv_cache_init(kv, backend, 1024, 128, 8, 28, GGML_TYPE_F16));
  // 1024 positions * 128 * 8 heads * 28 layers = 29360128 elements, for keys and values alike.
  EXPECT_EQ(ggml_nelements(kv.k), 29360128);
  EXPECT_EQ(ggml_nelements(kv.v), 29360128);
  EXPECT_EQ(kv.k->type, GGML_TYPE_F16);
  EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
  EXPECT_STREQ(ggml_get_name(kv.v), "kv_self_v");
  EXPECT_EQ(kv.n_ctx, 1024);
  EXPECT_EQ(kv.n_seq, 1);
  EXPECT_EQ(kv.n_past, 0);
  EXPECT_EQ(kv.n_filled, 0);

  KvCache other;
  EXPECT_FALSE(kv_cache_init(other, backend, 16, 8, 2, 2, GGML_TYPE_Q4_0));
  // The 2 in the message is the enum value of GGML_TYPE_Q4_0.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm kv_init: unsupported kv_type=2"));
  EXPECT_EQ(other.k, nullptr);
  EXPECT_FALSE(kv_cache_init_batched(other, backend, 16, 8, 2, 2, 3, GGML_TYPE_Q4_0));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "causal_lm kv_init_batched: unsupported kv_type=2"));

  ASSERT_TRUE(kv_cache_init_batched(other, backend, 16, 8, 2, 2, 3, GGML_TYPE_F32));
  EXPECT_EQ(ggml_nelements(other.k), 16 * 8 * 2 * 2 * 3);
  EXPECT_STREQ(ggml_get_name(other.k), "kv_self_k_batched");
  EXPECT_STREQ(ggml_get_name(other.v), "kv_self_v_batched");
  EXPECT_EQ(other.n_seq, 3);
  // Zero-filled at allocation.
  for (float v : testkit::get_floats(other.v)) ASSERT_EQ(v, 0.0f);
  kv_cache_free(other);
  // Freeing leaves the recorded sizes alone, so they say nothing about whether a cache is
  // allocated; the tensor pointers do.
  EXPECT_EQ(other.n_seq, 3);
  EXPECT_EQ(other.n_ctx, 16);

  // A batched cache with a single sequence takes the plain tensor names.
  ASSERT_TRUE(kv_cache_init_batched(other, backend, 16, 8, 2, 2, 1, GGML_TYPE_F32));
  EXPECT_STREQ(ggml_get_name(other.k), "kv_self_k");
  EXPECT_EQ(other.n_seq, 1);
  kv_cache_free(other);
}

TEST_F(Cache, GrowKeepsWrittenPositionsOfEveryLayer) {
  constexpr int head_dim = 4, heads = 2, layers = 3, old_ctx = 1024, written = 300;
  ASSERT_TRUE(kv_cache_init(kv, backend, old_ctx, head_dim, heads, layers, GGML_TYPE_F16));
  const int64_t H = head_dim * heads;
  std::vector<float> k(static_cast<size_t>(ggml_nelements(kv.k)), 0.0f), v = k;
  for (int l = 0; l < layers; ++l)
    for (int p = 0; p < written; ++p)
      for (int i = 0; i < H; ++i) {
        const size_t o = static_cast<size_t>(kv_element_offset(l, 0, p, 0, 1, old_ctx, head_dim, heads) + i);
        // Small whole numbers survive the F16 round trip exactly, so the checks below can use
        // equality. Values are the negated keys, which exposes a mix-up of the two tensors.
        k[o] = static_cast<float>((l * 7 + p * 3 + i) % 64);
        v[o] = -k[o];
      }
  testkit::set_floats(kv.k, k);
  testkit::set_floats(kv.v, v);
  kv.n_past = written;
  // Differs from n_past on purpose: growth must carry over both counters, each with its own value.
  kv.n_filled = 123;
  ASSERT_TRUE(kv_cache_grow(kv, backend, 2048, head_dim, heads, layers));
  EXPECT_EQ(kv.n_ctx, 2048);
  EXPECT_EQ(kv.n_past, written);
  EXPECT_EQ(kv.n_filled, 123);
  EXPECT_EQ(ggml_nelements(kv.k), int64_t{2048} * H * layers);
  const std::vector<float> k2 = testkit::get_floats(kv.k), v2 = testkit::get_floats(kv.v);
  // Reads one position beyond the written ones to check that it is zero in the new cache. Offsets
  // are computed once per capacity, because a layer's start moves when the capacity changes.
  for (int l = 0; l < layers; ++l)
    for (int p = 0; p < written + 1; ++p)
      for (int i = 0; i < H; ++i) {
        const size_t from = static_cast<size_t>(kv_element_offset(l, 0, p, 0, 1, old_ctx, head_dim, heads) + i);
        const size_t to = static_cast<size_t>(kv_element_offset(l, 0, p, 0, 1, 2048, head_dim, heads) + i);
        ASSERT_EQ(k2[to], p < written ? k[from] : 0.0f) << l << "," << p << "," << i;
        ASSERT_EQ(v2[to], p < written ? v[from] : 0.0f) << l << "," << p << "," << i;
      }

  ggml_tensor* before = kv.k;
  // Growing to the same or a smaller size is refused, and the cache keeps its tensors.
  EXPECT_FALSE(kv_cache_grow(kv, backend, 2048, head_dim, heads, layers));
  EXPECT_FALSE(kv_cache_grow(kv, backend, 1024, head_dim, heads, layers));
  EXPECT_EQ(kv.k, before);
  EXPECT_EQ(kv.n_ctx, 2048);

  KvCache batched;
  ASSERT_TRUE(kv_cache_init_batched(batched, backend, 16, head_dim, heads, layers, 2, GGML_TYPE_F32));
  ggml_tensor* kept = batched.k;
  // A cache with two sequences cannot grow, whatever the new size.
  EXPECT_FALSE(kv_cache_grow(batched, backend, 32, head_dim, heads, layers));
  EXPECT_EQ(batched.k, kept);
  EXPECT_EQ(batched.n_ctx, 16);
  kv_cache_free(batched);
  // The second release must be harmless, with the tensors already null.
  kv_cache_free(batched);
  EXPECT_EQ(batched.k, nullptr);
  KvCache released;
  EXPECT_FALSE(kv_cache_grow(released, backend, 32, head_dim, heads, layers));
}

}  // namespace
