// The FastConformer binders over a weightless context (the refusal texts,
// prefixes, the family's missing-tensor text, optional biases and BatchNorm
// statistics, the frequency extent) and the positional table in both
// precisions against the loops the families used before sharing it.
#include "conformer/fastconformer.hpp"

#include "weightless_gguf.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"

#include "transcribe.h"

#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace transcribe;

// --- the positional table --------------------------------------------------

struct Table {
  // Row-major table of rows x width values, with width / 2 frequencies beside it; both are
  // compared against what fill_rel_pos_table writes.
  std::vector<float> rows, freqs;
};

// Parakeet's loop: single precision from a start position.
Table parakeet_loop(int64_t rows, int32_t D, int64_t first) {
  Table t;
  // The clamp keeps a negative D from turning into a huge size_t. An odd D rounds down: 17 gives 8
  // frequencies, and 1 gives none.
  t.freqs.resize(static_cast<size_t>(std::max(D / 2, 0)));
  for (int32_t i = 0; i < D / 2; ++i)
    t.freqs[static_cast<size_t>(i)] =
        std::exp(static_cast<float>(2 * i) * (-std::log(10000.0f) / static_cast<float>(D)));
  // The zero fill is part of the expected result, not just initialisation: the sine and cosine
  // pairs cover columns 0 to 2 * (D / 2) - 1, so with D = 5 column 4 stays 0, and with D = 1 the
  // whole table is zeros.
  t.rows.assign(static_cast<size_t>(std::max<int64_t>(rows, 0)) * static_cast<size_t>(std::max(D, 0)), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    // Positions fall by one per row from the start: 151 rows from 139 run down to -11. The
    // subtraction is done in integers, before the conversion to float.
    const float pos = static_cast<float>(first - r);
    float* row = t.rows.data() + static_cast<size_t>(r) * static_cast<size_t>(D);
    for (int32_t i = 0; i < D / 2; ++i) {
      row[2 * i] = std::sin(pos * t.freqs[static_cast<size_t>(i)]);
      row[2 * i + 1] = std::cos(pos * t.freqs[static_cast<size_t>(i)]);
    }
  }
  return t;
}

// Sortformer's loop: single precision, centred, the frequency product the
// other way round.
Table sortformer_loop(int32_t n, int32_t d) {
  Table t;
  const int32_t rows = std::max(0, n), width = std::max(0, d);
  t.rows.assign(static_cast<size_t>(rows) * static_cast<size_t>(width), 0.0f);
  const int32_t h = width / 2;
  t.freqs.resize(static_cast<size_t>(h));
  // The factors are swapped compared with parakeet_loop, but the quotient is still formed first
  // and a float product does not depend on the order of its two factors, so both loops can be held
  // to the same bits.
  for (int32_t j = 0; j < h; ++j)
    t.freqs[static_cast<size_t>(j)] = std::exp(-std::log(10000.0f) / static_cast<float>(width) * static_cast<float>(2 * j));
  for (int32_t i = 0; i < rows; ++i) {
    // The integer halving puts position 0 in the middle row when the count is odd: 5 rows give 2,
    // 1, 0, -1, -2.
    const float pos = static_cast<float>((rows - 1) / 2 - i);
    float* row = t.rows.data() + static_cast<size_t>(i) * static_cast<size_t>(width);
    for (int32_t j = 0; j < h; ++j) {
      row[2 * j] = std::sin(pos * t.freqs[static_cast<size_t>(j)]);
      row[2 * j + 1] = std::cos(pos * t.freqs[static_cast<size_t>(j)]);
    }
  }
  return t;
}

// The Canary-family loop: frequencies in double, centred.
Table canary_loop(int32_t rows, int32_t d) {
  Table t;
  t.rows.assign(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(d, 0)), 0.0f);
  t.freqs.assign(static_cast<size_t>(std::max(d, 0) / 2), 0.0f);
  // With no rows but a positive width, the frequencies are returned sized d / 2 and still zero,
  // whereas parakeet_loop computes them whatever the row count.
  if (rows <= 0 || d <= 0) return t;
  // The exponent and the exponential are evaluated in double and rounded to float once, at the
  // end. That is what can move the last bits away from the single-precision loops; the sines and
  // cosines below are float in all three.
  for (size_t j = 0; j < t.freqs.size(); ++j)
    t.freqs[j] = static_cast<float>(std::exp(-2.0 * static_cast<double>(j) * std::log(10000.0) / d));
  // T - 1 is the first position: 749 rows give T = 375 and a start of 374, the same as (rows - 1)
  // / 2.
  const int32_t T = (rows + 1) / 2;
  for (int32_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(T - 1 - r);
    float* row = t.rows.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
    for (size_t j = 0; j < t.freqs.size(); ++j) {
      row[2 * j] = std::sin(p * t.freqs[j]);
      row[2 * j + 1] = std::cos(p * t.freqs[j]);
    }
  }
  return t;
}

// Bit for bit, NaN or not.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  // The sizes must agree before memcmp reads got.size() floats from both. A fatal failure here
  // leaves this helper only; the calling test carries on with its next check.
  ASSERT_EQ(got.size(), want.size());
  // Comparing bytes is stricter than ==: 0.0 and -0.0 differ here, while NaNs with identical bits
  // match.
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

// Holds the single-precision form to the bits of parakeet_loop for arbitrary starts, and to those
// of sortformer_loop as well wherever the case happens to be centred.
TEST(FastConformerPositions, SingleFormIsParakeetsAndSortformersLoop) {
  struct Case {
    int64_t rows;
    int32_t d;
    int64_t first;
  };
  // Centred tables, a blocked window's start (w + c - 1), a local window's
  // (L), odd widths and a width of one.
  for (const Case& c : {Case{1, 6, 0}, Case{5, 5, 2}, Case{251, 17, 125}, Case{767, 64, 383}, Case{151, 32, 139},
                        Case{129, 33, 64}, Case{9, 1, 4}, Case{40, 24, 70}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.d << " from " << c.first);
    Table got;
    fill_rel_pos_table(c.rows, c.d, c.first, PosPrecision::kSingle, got.rows, got.freqs);
    const Table want = parakeet_loop(c.rows, c.d, c.first);
    expect_same_bits(got.rows, want.rows);
    expect_same_bits(got.freqs, want.freqs);
    // sortformer_loop takes no start position, so it can stand as a reference only for an odd row
    // count starting at its middle. 251 rows from 125 qualify; 151 from 139 and 40 from 70 do not.
    if (c.rows % 2 == 1 && c.first == (c.rows - 1) / 2) {
      const Table centred = sortformer_loop(static_cast<int32_t>(c.rows), c.d);
      expect_same_bits(got.rows, centred.rows);
      expect_same_bits(got.freqs, centred.freqs);
    }
  }
}

// Checks the overload without a start position against canary_loop, then the full overload given
// the centred start and double precision, so the short form must be the same table as the long
// one.
TEST(FastConformerPositions, DoubleFormIsTheCanaryTable) {
  for (const auto& [rows, d] : std::vector<std::pair<int32_t, int32_t>>{{1, 6}, {5, 5}, {251, 17}, {749, 1024}, {3, 33}}) {
    SCOPED_TRACE(::testing::Message() << rows << " x " << d);
    Table got;
    fill_rel_pos_table(rows, d, got.rows, got.freqs);
    const Table want = canary_loop(rows, d);
    expect_same_bits(got.rows, want.rows);
    expect_same_bits(got.freqs, want.freqs);
    Table explicit_form;
    fill_rel_pos_table(rows, d, (rows - 1) / 2, PosPrecision::kDouble, explicit_form.rows, explicit_form.freqs);
    expect_same_bits(explicit_form.rows, want.rows);
  }
  // The two precisions are not the same table: the families keep theirs.
  Table single, twice;
  // Both calls share the size and the centred start, 374 = (749 - 1) / 2, so precision is the only
  // thing that can make the tables differ. If this comparison ever came out equal, one form would
  // have silently replaced the other.
  fill_rel_pos_table(749, 1024, 374, PosPrecision::kSingle, single.rows, single.freqs);
  fill_rel_pos_table(749, 1024, 374, PosPrecision::kDouble, twice.rows, twice.freqs);
  EXPECT_NE(std::memcmp(single.rows.data(), twice.rows.data(), single.rows.size() * sizeof(float)), 0);
}

// --- the binders -----------------------------------------------------------

using Weightless = WeightlessGguf;

FastConformerHParams dims(const testkit::FastConformerFixture& f) {
  // The aggregate is filled by position, so reordering the fields of FastConformerHParams would
  // change what these values mean without necessarily failing to compile.
  return {f.layers, f.d_model, f.heads, f.d_ff, f.kernel, 8, f.channels, 0, f.biases};
}

// Binds the fixture under "m." (the binder's prefix) and "enc." (the
// pieces' prefix), as an embedded encoder is bound.
transcribe_status bind_all(const ggml_context* ctx, const testkit::FastConformerFixture& f, FcBlockOptions options,
                           FastConformerWeights& w, const char* missing_format = nullptr) {
  // Full tensor names are the binder's prefix, then the piece's, then the tensor's own: "m." +
  // "enc." + "blocks.1.norm_out.bias". "fam" opens the binder's own messages; a null
  // missing_format keeps its own text for absent tensors.
  FcBinder bind{ctx, "fam", "m.", missing_format};
  // A non-zero status counts as failure and returns at once, so the blocks are not attempted after
  // a failed front. The bin count comes from the fixture, to match the file that was written from
  // it.
  if (auto st = fastconformer_bind_pre_encode(bind, "enc.", f.channels, testkit::fastconformer_freq_bins(f.mels, f.causal),
                                              f.d_model, w.pre_encode))
    return st;
  return fastconformer_bind_blocks(bind, "enc.", dims(f), options, w.blocks);
}

// Each case writes a sound file, damages one tensor, and expects the bind to fail with the text
// for that damage.
TEST(FastConformerBinders, RefusalTexts) {
  testkit::FastConformerFixture f;
  // The rank case damages conv.pointwise2.bias, one of the optional biases, so the file has to
  // carry them; the default FcBlockOptions passed below has to ask for them too.
  f.biases = true;
  struct Case {
    const char* what;
    std::function<void(testkit::GgufBuilder&)> mutate;
    const char* missing_format;
    // May be just the start of the logged line: the "type under the family text" case stops at
    // "type mismatch".
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing", [](auto& b) { b.drop_tensor("m.enc.blocks.1.norm_out.bias"); }, nullptr,
       "fam: missing tensor \"m.enc.blocks.1.norm_out.bias\""},
      {"family text", [](auto& b) { b.drop_tensor("m.enc.pre_encode.conv.5.bias"); },
       "sortformer: missing conformer tensor %s", "sortformer: missing conformer tensor m.enc.pre_encode.conv.5.bias"},
      {"type", [](auto& b) { b.set_type("m.enc.blocks.0.attn.pos_bias_u", GGML_TYPE_F16); }, nullptr,
       "fam: tensor \"m.enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"},
      // The family's text is for absent tensors only.
      {"type under the family text", [](auto& b) { b.set_type("m.enc.blocks.1.norm_conv.bias", GGML_TYPE_F16); },
       "sortformer: missing conformer tensor %s", "fam: tensor \"m.enc.blocks.1.norm_conv.bias\" type mismatch"},
      {"shape", [](auto& b) { b.set_extent("m.enc.blocks.1.conv.depthwise.weight", 0, 5); }, nullptr,
       "fam: tensor \"m.enc.blocks.1.conv.depthwise.weight\" shape mismatch: expected ne[0]=3, got 5"},
      {"rank", [](auto& b) { b.add_dim("m.enc.blocks.0.conv.pointwise2.bias", 2); }, nullptr,
       "fam: tensor \"m.enc.blocks.0.conv.pointwise2.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::GgufBuilder b;
    testkit::write_fastconformer(b, f, "m.enc.");
    // The damage goes in after the tensors are written, since it finds them by full name, and
    // before the context is made from the builder. A fresh builder per case keeps one case's
    // damage out of the next.
    c.mutate(b);
    Weightless meta(b);
    ASSERT_NE(meta.ctx, nullptr);
    testkit::LogCapture log;
    FastConformerWeights w;
    EXPECT_EQ(bind_all(meta.ctx, f, FcBlockOptions{}, w, c.missing_format), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
    // One fault, one message: the binder stops there.
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, ""), 1u) << log.dump();
  }
}

// The file's contents and the bind options vary separately, which shows that the options decide
// what is bound and that asking for something the file lacks is refused.
TEST(FastConformerBinders, BiasesAndBatchNormStatistics) {
  struct Case {
    bool file_biases, file_batch_norm;
    FcBlockOptions options;
    const char* refusal;  // nullptr: binds
  };
  const std::vector<Case> cases = {
      {true, true, {true, true}, nullptr},
      {false, true, {false, true}, nullptr},
      {true, true, {false, true}, nullptr},  // biases in the file are left alone
      {false, false, {false, false}, nullptr},
      {false, true, {true, true}, "fam: missing tensor \"m.enc.blocks.0.ff1.linear1.bias\""},
      {true, false, {true, true}, "fam: missing tensor \"m.enc.blocks.0.conv.bn.running_mean\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "file biases " << c.file_biases << ", batch norm " << c.file_batch_norm
                                      << "; bind biases " << c.options.biases << ", statistics "
                                      << c.options.batch_norm_stats);
    testkit::FastConformerFixture f;
    f.biases = c.file_biases;
    f.batch_norm = c.file_batch_norm;
    testkit::GgufBuilder b;
    testkit::write_fastconformer(b, f, "m.enc.");
    Weightless meta(b);
    testkit::LogCapture log;
    FastConformerWeights w;
    const transcribe_status st = bind_all(meta.ctx, f, c.options, w);
    if (c.refusal != nullptr) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF_LOAD);
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.refusal)) << log.dump();
      // A refused bind stops partway, so the pointer checks below would mean nothing for it.
      continue;
    }
    ASSERT_EQ(st, 0) << log.dump();
    // Fatal, because blocks[1] is indexed further down.
    ASSERT_EQ(w.blocks.size(), static_cast<size_t>(f.layers));
    for (const FastConformerBlockWeights& blk : w.blocks) {
      for (ggml_tensor* bias : {blk.ff1_linear1_bias, blk.ff1_linear2_bias, blk.attn_linear_q_bias,
                                blk.attn_linear_k_bias, blk.attn_linear_v_bias, blk.attn_linear_out_bias,
                                blk.conv_pointwise1_bias, blk.conv_depthwise_bias, blk.conv_pointwise2_bias,
                                blk.ff2_linear1_bias, blk.ff2_linear2_bias})
        EXPECT_EQ(bias != nullptr, c.options.biases);
      // Like the biases, the running statistics follow the option: null when not asked for, bound
      // when they are.
      EXPECT_EQ(blk.conv_bn_running_mean != nullptr, c.options.batch_norm_stats);
      EXPECT_EQ(blk.conv_bn_running_var != nullptr, c.options.batch_norm_stats);
      // Always bound; the fold fills scale and shift later.
      EXPECT_NE(blk.conv_bn_weight, nullptr);
      // The positional biases and the norm biases are not governed by the biases option, so they
      // must be present even in the cases that bind without biases.
      EXPECT_NE(blk.attn_pos_bias_v, nullptr);
      EXPECT_NE(blk.norm_out_bias, nullptr);
      EXPECT_EQ(blk.conv_bn_scale, nullptr);
    }
    // Block 1 rather than 0 shows that the block number reaches the name, along with both
    // prefixes.
    EXPECT_STREQ(ggml_get_name(w.blocks[1].norm_ff2_weight), "m.enc.blocks.1.norm_ff2.weight");
  }
}

// A causal front leaves 3 of 16 bins where 16 / 8 is 2: the extent the
// caller passes is the one checked.
TEST(FastConformerBinders, FrequencyExtentIsTheCallers) {
  testkit::FastConformerFixture f;
  f.causal = true;
  testkit::GgufBuilder b;
  testkit::write_fastconformer(b, f, "m.enc.");
  Weightless meta(b);
  ASSERT_EQ(testkit::fastconformer_freq_bins(f.mels, true), 3);
  {
    // This scope ends the first capture before the second one opens, so the error count at the end
    // covers only the failing binds.
    FastConformerWeights w;
    testkit::LogCapture log;
    EXPECT_EQ(bind_all(meta.ctx, f, {false, true}, w), 0) << log.dump();
    ASSERT_NE(w.pre_encode.out_weight, nullptr);
    // The projection's input is bins times channels: 3 * 4 = 12 here. Passing mels / 8 = 2 bins
    // below expects 2 * 4 = 8, hence the "expected ne[0]=8, got 12" refusal.
    EXPECT_EQ(w.pre_encode.out_weight->ne[0], 3 * f.channels);
  }
  testkit::LogCapture log;
  // One binder serves both calls below, because the failure it records in the first is what has to
  // stop the second.
  FcBinder bind{meta.ctx, "fam", "m."};
  PreEncodeWeights pe;
  EXPECT_EQ(fastconformer_bind_pre_encode(bind, "enc.", f.channels, f.mels / 8, f.d_model, pe),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "fam: tensor \"m.enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"))
      << log.dump();
  // A failed binder binds nothing more.
  std::vector<FastConformerBlockWeights> blocks;
  EXPECT_EQ(fastconformer_bind_blocks(bind, "enc.", dims(f), {false, true}, blocks), TRANSCRIBE_ERR_GGUF_LOAD);
  // The vector is still sized to the layer count after the refusal, but its pointers stay null, so
  // callers must go by the status and not by the size.
  ASSERT_EQ(blocks.size(), static_cast<size_t>(f.layers));
  EXPECT_EQ(blocks[0].norm_ff1_weight, nullptr);
  // Still one message after two failed calls: the second returns the error without logging it
  // again.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, ""), 1u) << log.dump();
}

}  // namespace
