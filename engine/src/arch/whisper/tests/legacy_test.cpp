// Legacy single-file Whisper models: the parser's refusals as one table of
// file mutations, the derived model (variants, special ids, languages,
// suppression, front end), and a legacy file against its GGUF twin.
#include "graph_runner.hpp"
#include "run_fixture.hpp"

#include "arch/whisper/legacy.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/whisper_legacy_bin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace whisper_test;
using testkit::LegacyBin;
using testkit::LegacyBinTensor;
using testkit::WhisperFixture;
namespace w = transcribe::whisper;

// These two changes make the fixture expressible in the legacy format, so converting its GGUF
// loses nothing. The scripted pair in EqualsItsGgufTwin repeats them on its own fixture; a further
// limit of the format has to be added in both places.
WhisperFixture legacy_fixture() {
  WhisperFixture f = testkit::small_whisper_fixture();
  f.short_window = false;  // the format's front end is fixed at 30 s
  f.ffn_dim = 4 * f.d_model;  // and its feed-forward width at four times the width
  return f;
}

// Built once per process and shared by reference, because generating and converting the weights
// for each case would be wasted work. Tests that edit it copy it first, and the byte offsets used
// for truncation are valid only for this unedited file.
const LegacyBin& base_bin() {
  static const LegacyBin bin = testkit::whisper_legacy_bin(testkit::whisper_gguf(legacy_fixture()));
  return bin;
}

// Calls the legacy loader directly, without the public entry point, and passes ownership to out
// only on success. On failure out is emptied, so a model from an earlier load does not survive in
// it.
transcribe_status load_bin(const std::string& path, ModelPtr& out) {
  transcribe_load_params p = cpu_params();
  // A non-null sentinel: if the loader returned an error without writing its output, the null
  // check below would fail. Starting from nullptr would hide that.
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  const transcribe_status st = transcribe::whisper_load_legacy_bin(path.c_str(), &p, &m);
  if (st != 0) {
    EXPECT_EQ(m, nullptr);
  }
  // The sentinel must never reach the deleter of ModelPtr, so the pointer is taken over only when
  // the status is 0.
  out.reset(st == 0 ? m : nullptr);
  return st;
}

// Resizes the vocabulary to n ids: the header, the token list (cut to the
// text tokens so that the special ids come from the format) and the tied
// embedding.
void set_vocab(LegacyBin& b, int32_t n) {
  b.header[testkit::kBinVocab] = n;
  // Leaves ids 0 to 50256 with text from the file. With n = 51865 the loader has to name the
  // remaining 1608 ids itself.
  b.vocab.resize(50257);
  LegacyBinTensor* embd = b.find("decoder.token_embedding.weight");
  // A fatal assertion leaves only this helper, not the calling test; it is here so that the null
  // pointer is not dereferenced below.
  ASSERT_NE(embd, nullptr);
  embd->ne[1] = n;
  // The payload has to match the new extent, or the load would stop at a size check. With a width
  // of 32 and 51866 ids that is 32 * 51866 * 4 = 6638848 bytes; rows added by growing are zero.
  // The cast comes first so that the product is computed in size_t.
  embd->payload.resize(static_cast<size_t>(embd->ne[0]) * n * sizeof(float), '\0');
}

class WhisperLegacy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
  // Lives as long as one test, so messages of several loads pile up in it. Loops call clear()
  // before each load to keep an old message from satisfying a new check.
  testkit::LogCapture log;
};

// Each case damages one thing in a file that otherwise loads, so the status and message can be
// traced to that one check. Status 4 stands for a malformed file and 5 for a readable header whose
// geometry is not accepted; a few cases just inside a limit expect 0.
TEST_F(WhisperLegacy, MalformedFilesAreRefused) {
  const LegacyBin& base = base_bin();
  const std::string good = base.bytes();
  // A prefix of the good file, so the parser runs out of data at a chosen field. For example, the
  // magic and 11 header fields take 4 + 11 * 4 = 48 bytes and the filter dimensions the next 8:
  // cut(52) ends between those two, and cut(56 + 100) leaves 100 bytes of the 80 * 201 = 16080
  // floats.
  auto cut = [&](size_t at) { return good.substr(0, at); };
  using Edit = std::function<void(LegacyBin&)>;
  struct Case {
    std::string what;
    // When set, it decides the case and bytes is ignored; the truncation cases leave it empty.
    Edit edit;                // on a copy of the file's parts
    std::string bytes;        // raw bytes instead, when not empty
    transcribe_status status;
    // A fragment of the expected log line is enough, which lets several cases share one prefix.
    std::string message;      // level 3, "" when the file loads
  };
  const std::string geometry = "whisper-bin: hparams do not match a known Whisper geometry";
  // Limits are tried on both sides where the edge matters: a token list of 51865 + 64 entries
  // loads, while 51865 + 65 = 51930 is refused. The two element count cases differ in kind:
  // (2^30)^4 = 2^120 does not fit in 64 bits, whereas 65536 * 65536 * 65537 = 2^48 + 2^32 does and
  // is only just above the bound. The q8_0 case fails because 33 is not a multiple of the block
  // size 32.
  std::vector<Case> cases = {
      {"n_vocab 51000", [](LegacyBin& b) { b.header[testkit::kBinVocab] = 51000; }, "", 5,
       geometry + " (n_audio_layer=1 n_text_layer=1 n_mels=80 n_vocab=51000)"},
      {"ftype 1001", [](LegacyBin& b) { b.header[testkit::kBinFtype] = 1001; }, "", 0, ""},
      {"ftype 1031", [](LegacyBin& b) { b.header[testkit::kBinFtype] = 1031; }, "", 5, geometry},
      {"ftype -1", [](LegacyBin& b) { b.header[testkit::kBinFtype] = -1; }, "", 5, geometry},
      {"widths differ", [](LegacyBin& b) { b.header[testkit::kBinTextState] = 64; }, "", 5, geometry},
      {"short magic", {}, cut(2), 4, "whisper-bin: short read on magic"},
      {"wrong magic", [](LegacyBin& b) { b.magic = 0x12345678; }, "", 4,
       "whisper-bin: bad magic 0x12345678 (expected 0x67676d6c for legacy whisper.cpp .bin)"},
      {"n_audio_ctx 100", [](LegacyBin& b) { b.header[testkit::kBinAudioCtx] = 100; }, "", 4,
       "whisper-bin: window geometry does not fit"},
      {"filter n_mel 81", [](LegacyBin& b) { b.mel_n_mel = 81; }, "", 4,
       "whisper-bin: mel filter n_mel=81 disagrees with hparams n_mels=80"},
      {"filter n_fft 200", [](LegacyBin& b) { b.mel_n_fft = 200; }, "", 4, "whisper-bin: mel filter n_fft=200 is not 201"},
      {"short filter dims", {}, cut(52), 4, "whisper-bin: short read on mel filter dims"},
      {"short filters", {}, cut(56 + 100), 4, "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"vocab n_vocab + 64", [](LegacyBin& b) { b.vocab.resize(testkit::kWhisperVocab + 64, "x"); }, "", 0, ""},
      {"vocab n_vocab + 65", [](LegacyBin& b) { b.vocab.resize(testkit::kWhisperVocab + 65, "x"); }, "", 4,
       "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
      {"token of 1025 bytes", [](LegacyBin& b) { b.vocab[5] = std::string(1025, 'a'); }, "", 4,
       "whisper-bin: vocab token 5 claims absurd length 1025"},
      {"empty token", [](LegacyBin& b) { b.vocab[5].clear(); }, "", 0, ""},
      {"short vocab count", {}, cut(base.token_offset(0) - 2), 4, "whisper-bin: short read on vocab count"},
      {"short token length", {}, cut(base.token_offset(3) + 2), 4, "whisper-bin: short read on vocab token 3 length"},
      {"short token body", {}, cut(base.token_offset(3) + 4), 4, "whisper-bin: short read on vocab token 3 body"},
      {"n_dims 0", [](LegacyBin& b) { b.tensors[0].ne.clear(); }, "", 4, "whisper-bin: tensor n_dims=0 out of range"},
      {"n_dims 5", [](LegacyBin& b) { b.tensors[0].ne = {1, 1, 1, 1, 1}; }, "", 4,
       "whisper-bin: tensor n_dims=5 out of range"},
      {"name_len 0", [](LegacyBin& b) { b.tensors[0].name.clear(); }, "", 4, "whisper-bin: tensor name_len=0 out of range"},
      {"name_len 257", [](LegacyBin& b) { b.tensors[0].name = std::string(257, 'n'); }, "", 4,
       "whisper-bin: tensor name_len=257 out of range"},
      {"ttype 4", [](LegacyBin& b) { b.tensors[0].ttype = 4; }, "", 4, "whisper-bin: unknown ttype 4"},
      {"dimension 0", [](LegacyBin& b) { b.tensors[0].ne[1] = 0; }, "", 4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
      {"not whole blocks", [](LegacyBin& b) { b.tensors[0] = {"t", 8, {33, 1}, ""}; }, "", 4,
       "whisper-bin: tensor \"t\" has 0 nbytes (type=q8_0, ne=[33,1,1,1] not a multiple of block size)"},
      {"product overflows", [](LegacyBin& b) { b.tensors[0] = {"t", 0, {1 << 30, 1 << 30, 1 << 30, 1 << 30}, ""}; },
       "", 4, "whisper-bin: tensor \"t\" has 0 nbytes"},
      {"above 2^48 elements", [](LegacyBin& b) { b.tensors[0] = {"t", 0, {65536, 65536, 65537}, ""}; }, "", 4,
       "whisper-bin: tensor \"t\" has 0 nbytes"},
      {"payload cut short", {}, cut(good.size() - 3), 4, "payload runs past end of file"},
      {"truncated record", {}, cut(base.tensor_offset(1) + 2), 4,
       "whisper-bin: truncated tensor header (after 1 tensors)"},
      {"truncated dims", {}, cut(base.tensor_offset(1) + 14), 4, "whisper-bin: truncated tensor dims"},
      {"truncated name", {}, cut(base.payload_offset(1) - 2), 4, "whisper-bin: truncated tensor name"},
      {"no tensor", [](LegacyBin& b) { b.tensors.clear(); }, "", 4, "whisper-bin: file declares no tensors"},
      {"more tensors than the bound",
       [](LegacyBin& b) {
         // 120 additions exceed the bound of 114 however many tensors the base file has. The names
         // differ and each one-element payload is complete, so neither the duplicate check nor a
         // size check can answer first.
         for (int i = 0; i < 120; ++i) b.tensors.push_back({"x" + std::to_string(i), 0, {1}, std::string(4, '\0')});
       },
       "", 4, "whisper-bin: file declares more tensors than a Whisper model of this geometry holds (114)"},
      {"duplicate tensor", [](LegacyBin& b) { b.tensors.push_back(b.tensors[0]); }, "", 4,
       "whisper-bin: duplicate tensor \"" + base.tensors[0].name + "\" in .bin"},
      {"missing tensor",
       [](LegacyBin& b) { b.find("decoder.ln.bias")->name = "decoder.ln.bias.renamed"; },
       "", 4, "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
      {"wrong shape", [](LegacyBin& b) { b.find("decoder.ln.bias")->ne = {16, 2}; }, "", 4, "whisper:"},
  };
  // Cuts each of the 11 four-byte header fields in the middle: two of its bytes are there and two
  // are not. Every field must give the same message, whichever one the file ends in.
  for (int field = 0; field < 11; ++field)
    cases.push_back({"short field " + std::to_string(field), {}, cut(base.field_offset(field) + 2), 4,
                     "whisper-bin: short read on hparams"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    const auto path = dir.file("case.bin");
    if (c.edit) {
      // The base file is shared by all tests, so the edit goes to a copy.
      LegacyBin b = base;
      c.edit(b);
      b.write(path);
    } else {
      // Truncated files are written as raw bytes, because writing from the parts would produce a
      // complete record again.
      testkit::raw::write_file(path, c.bytes);
    }
    ModelPtr m;
    EXPECT_EQ(load_bin(path.string(), m), c.status) << log.dump();
    // Cases that load have no message to look for; for them the status alone decides.
    if (!c.message.empty()) {
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    }
  }

  // An extra tensor is listed, then refused.
  log.clear();
  // The file is well formed and holds everything the model needs, so only the check for unused
  // tensors can refuse it. The name is logged at level 1, not at level 3 like the refusals above.
  LegacyBin extra = base;
  extra.tensors.push_back({"encoder.extra", 0, {4}, std::string(16, '\0')});
  ModelPtr m;
  EXPECT_EQ(load_bin(extra.write(dir.file("extra.bin")).string(), m), 4);
  EXPECT_TRUE(log.has(1, "whisper-bin: unconsumed .bin tensor \"encoder.extra\"")) << log.dump();

  // The data reader checks every slot's size against its tensor.
  transcribe::WhisperBinFile file;
  ASSERT_EQ(transcribe::whisper_read_legacy_bin(base.write(dir.file("good.bin")).string().c_str(), file), 0);
  // Room for the metadata of two tensors and no data (no_alloc is true). The size check must
  // answer before anything is written to the tensor, which has no storage.
  ggml_init_params gp{ggml_tensor_overhead() * 2, nullptr, true};
  ggml_context* ctx = ggml_init(gp);
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ggml_set_name(t, "x");
  log.clear();
  // The slot claims 12 bytes, while four F32 values need 4 * 4 = 16. The reader must compare the
  // two instead of trusting the slot.
  EXPECT_EQ(transcribe::whisper_read_legacy_tensor_data(file, {{t, 0, 12}}, "whisper"), 4);
  EXPECT_TRUE(log.has(3, "whisper: tensor \"x\" byte-size mismatch (.bin says 12, ggml expects 16)")) << log.dump();
  EXPECT_EQ(transcribe::whisper_read_legacy_tensor_data(file, {{nullptr, 0, 4}}, "whisper"), 4);
  EXPECT_TRUE(log.has(3, "whisper: stream slot has null dst tensor"));
  ggml_free(ctx);
}

// The format stores no variant name, so the loader has to derive it from layer counts, mel bins
// and vocabulary size. Rows with 32 encoder layers show the order of choice: 4 decoder layers mean
// turbo even with 80 mel bins, otherwise 128 bins separate large-v3 from large. Eight encoder
// layers match no known size and give plain "whisper"; a vocabulary of 51864 adds ".en".
TEST_F(WhisperLegacy, VariantsByGeometry) {
  struct Case {
    int enc, dec, mels;
    int32_t vocab;
    const char* variant;
  } cases[] = {
      {4, 1, 80, 51865, "whisper-tiny"},          {6, 1, 80, 51865, "whisper-base"},
      {12, 1, 80, 51865, "whisper-small"},        {24, 1, 80, 51865, "whisper-medium"},
      {32, 4, 80, 51865, "whisper-large-v3-turbo"}, {32, 1, 128, 51866, "whisper-large-v3"},
      {32, 1, 80, 51865, "whisper-large"},        {8, 1, 80, 51865, "whisper"},
      {4, 1, 80, 51864, "whisper-tiny.en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    WhisperFixture f = legacy_fixture();
    f.enc_layers = c.enc;
    f.dec_layers = c.dec;
    f.n_mels = c.mels;
    LegacyBin b = testkit::whisper_legacy_bin(testkit::whisper_gguf(f));
    // The fixture already has 51865 ids, so only the English-only and the 51866 rows need their
    // vocabulary rewritten.
    if (c.vocab != testkit::kWhisperVocab) set_vocab(b, c.vocab);
    ModelPtr m;
    ASSERT_EQ(load_bin(b.write(dir.file("v.bin")).string(), m), 0) << log.dump();
    EXPECT_EQ(m->variant, c.variant);
  }
}

TEST_F(WhisperLegacy, SpecialIdsLanguagesAndFrontEnd) {
  // The ids follow from the vocabulary size. With 51865 ids the languages start at 50259 and there
  // are 99 of them, so translate is 50259 + 99 = 50358. With 51866 there is one more language, and
  // everything after it moves up by one. With 51864 the end token and all that follows sit one
  // lower than with 51865.
  struct Ids {
    int32_t vocab, eot, sot, translate, transcribe, startofprev, notimestamps, first_ts;
    size_t languages;
  } table[] = {
      {51864, 50256, 50257, 50357, 50358, 50360, 50362, 50363, 1},
      {51865, 50257, 50258, 50358, 50359, 50361, 50363, 50364, 99},
      {51866, 50257, 50258, 50359, 50360, 50362, 50364, 50365, 100},
  };
  for (const Ids& e : table) {
    SCOPED_TRACE(e.vocab);
    LegacyBin b = base_bin();
    // Also applied to 51865, the size the file already has: cutting the token list is what forces
    // the loader to supply the special tokens.
    set_vocab(b, e.vocab);
    ModelPtr m;
    ASSERT_EQ(load_bin(b.write(dir.file("s.bin")).string(), m), 0) << log.dump();
    WhisperModel* wm = as_whisper(m);
    const transcribe::Tokenizer& tok = wm->tokenizer_;
    const w::WhisperHParams& hp = wm->hparams;
    const bool multi = e.vocab > 51864;
    EXPECT_EQ(tok.eos_id, e.eot);
    EXPECT_EQ(tok.token_id("<|endoftext|>"), e.eot);
    EXPECT_EQ(tok.token_id("<|startoftranscript|>"), e.sot);
    EXPECT_EQ(hp.decoder_start_token_id, e.sot);
    EXPECT_EQ(tok.token_id("<|startofprev|>"), e.startofprev);
    EXPECT_EQ(tok.token_id("<|notimestamps|>"), e.notimestamps);
    EXPECT_EQ(hp.no_timestamps_token_id, e.notimestamps);
    EXPECT_EQ(tok.token_id("<|0.00|>"), e.first_ts);
    // Timestamps advance by 0.02 s, so 30.00 lies 30 / 0.02 = 1500 ids after 0.00. This is also
    // the last id of each vocabulary, for example 50364 + 1500 = 51864 of 51865.
    EXPECT_EQ(tok.token_id("<|30.00|>"), e.first_ts + 1500);
    // An English-only model has no translate or transcribe token to look up and reports -1,
    // although the suppression list below still holds both ids.
    EXPECT_EQ(tok.token_id("<|translate|>"), multi ? e.translate : -1);
    EXPECT_EQ(tok.token_id("<|transcribe|>"), multi ? e.transcribe : -1);
    EXPECT_EQ(hp.translate_token_id, multi ? e.translate : -1);
    EXPECT_EQ(hp.transcribe_token_id, multi ? e.transcribe : -1);
    EXPECT_EQ(wm->language_names.size(), e.languages);
    EXPECT_EQ(wm->caps.n_languages, static_cast<int32_t>(e.languages));
    EXPECT_EQ(wm->caps.supports_language_detect != 0, multi);
    EXPECT_EQ(wm->caps.supports_translate != 0, multi);
    if (multi) {
      ASSERT_EQ(wm->language_token_ids.size(), e.languages);
      EXPECT_EQ(wm->language_token_ids[0], 50259);
      // Compares the last name with the last id, which would differ if the two vectors had shifted
      // against each other anywhere before the end.
      EXPECT_EQ(tok.token_id("<|" + wm->language_names.back() + "|>"), wm->language_token_ids.back());
    } else {
      EXPECT_EQ(wm->language_names, std::vector<std::string>{"en"});
      EXPECT_TRUE(wm->language_token_ids.empty());
    }
    // The suppression list ends with the six special ids.
    const std::vector<int32_t> tail(hp.suppress_tokens.end() - 6, hp.suppress_tokens.end());
    // After the start token these are five consecutive ids, ending just before notimestamps. With
    // 51865 ids they run from 50358 to 50362, and notimestamps is 50363.
    EXPECT_EQ(tail, (std::vector<int32_t>{e.sot, e.translate, e.transcribe, e.translate + 2, e.startofprev,
                                          e.startofprev + 1}));
    // The text part of the list depends on the tokenizer, 82 ids for multilingual and 84 for
    // English-only models, which gives 88 and 90 in total.
    EXPECT_EQ(hp.suppress_tokens.size(), (multi ? 82u : 84u) + 6u);
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, e.eot}));
  }

  // The front end and the flattened biases of the base file.
  ModelPtr m;
  ASSERT_EQ(load_bin(base_bin().write(dir.file("b.bin")).string(), m), 0) << log.dump();
  WhisperModel* wm = as_whisper(m);
  // ggml_n_dims ignores trailing extents of 1 only, so a bias kept as {1, n} would count as two
  // dimensions. A result of 1 shows that it was reshaped to {n}.
  EXPECT_EQ(ggml_n_dims(wm->weights.conv0_b), 1);
  EXPECT_EQ(ggml_n_dims(wm->weights.conv1_b), 1);
  EXPECT_EQ(download(wm->weights.mel_filterbank), base_bin().filters);
  const std::vector<float> window = download(wm->weights.window);
  ASSERT_EQ(window.size(), 400u);
  // Dividing by 400, not 399, gives the periodic Hann window: 0 at i = 0 and the peak of 1 at i =
  // 200. The value is computed in double and rounded once to float, so the comparison can be
  // exact; a change of precision in the loader would break it.
  for (int i = 0; i < 400; ++i)
    EXPECT_EQ(window[static_cast<size_t>(i)], static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * i / 400.0))));
  EXPECT_EQ(wm->tokenizer_.tokens.size(), base_bin().vocab.size());
}

// Both files are made from one builder, so any difference in the results comes from the legacy
// loading path: tensor names, shapes, hyperparameters or front end. The first half compares raw
// numbers below the C interface, the second half whole transcripts through it.
TEST_F(WhisperLegacy, EqualsItsGgufTwin) {
  // Random tiny weights: the same encoder output and first-step logits.
  const testkit::GgufBuilder gguf = testkit::whisper_gguf(legacy_fixture());
  ModelPtr from_gguf;
  ModelPtr from_bin;
  ASSERT_EQ(load_file(gguf, dir, from_gguf), 0) << log.dump();
  ASSERT_EQ(load_bin(testkit::whisper_legacy_bin(gguf).write(dir.file("w.bin")).string(), from_bin), 0) << log.dump();
  std::vector<float> mel(80 * 3000);
  // A fixed sine in place of audio: not silent, and identical for both models on every run.
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<std::vector<float>> enc;
  std::vector<std::vector<float>> logits;
  for (ModelPtr* m : {&from_gguf, &from_bin}) {
    SessionPtr session = open_session(m->get());
    WhisperSession* s = as_whisper(session);
    WhisperModel* wm = as_whisper(*m);
    int T = 0;
    ASSERT_EQ(w::encode(*s, *wm, mel.data(), 80, 3000, false, &T), 0);
    // 3000 mel frames become 1500 encoder positions, since the encoder halves the time axis.
    ASSERT_EQ(T, 1500);
    // Copied to host memory, both for the comparison after the loop and as the decoder's input
    // below.
    enc.push_back(download(s->enc_out));
    // The decoder graph is built inside this context, so it must exist before build_decoder. 16u
    // << 20 is 16 MiB.
    ASSERT_TRUE(w::ensure_compute_ctx(*s, 16u << 20));
    w::WhisperDecoderGraph g = w::build_decoder(s->compute_ctx, wm->weights, wm->hparams, 1, T, true);
    ASSERT_NE(g.graph, nullptr);
    // The graph's inputs have no storage until it is allocated, so the uploads must come after
    // this and before compute.
    ASSERT_TRUE(alloc(*s, *wm, g.graph));
    upload(g.token_ids, std::vector<int32_t>{testkit::kWhisperSot});
    upload(g.encoder_out, enc.back());
    ASSERT_TRUE(compute(*s, g.graph));
    logits.push_back(download(g.logits));
  }
  // Exact equality, without a tolerance, is justified because both models run the same graphs on
  // the CPU with what should be the same weights.
  EXPECT_EQ(enc[0], enc[1]);
  EXPECT_EQ(logits[0], logits[1]);

  // A scripted pair through the C interface: the same transcript.
  testkit::WhisperScript script = testkit::hello_world_script();
  // Has to be set before the GGUF is generated from the script, because both the reference model
  // and the legacy file are derived from it.
  script.fixture.short_window = false;
  script.fixture.ffn_dim = 4 * script.fixture.d_model;
  const testkit::GgufBuilder scripted = testkit::whisper_scripted_gguf(script);
  whisper_run_test::ScriptedModel twin(scripted, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(twin.ok()) << log.dump();
  const std::string bin = testkit::whisper_legacy_bin(scripted).write(dir.file("scripted.bin")).string();
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  // Uses the public loader, which is given only a path and must recognise the legacy format by
  // itself, unlike load_bin above.
  ASSERT_EQ(transcribe_model_load_file(bin.c_str(), &lp, &model), 0) << log.dump();
  EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_ASR);
  transcribe_session* session = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0) << log.dump();
  whisper_run_test::RunOptions o;
  const std::vector<float> pcm = whisper_run_test::audio(16000);
  const whisper_run_test::Result from_legacy = whisper_run_test::read_result(
      session, transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &o.params));
  // The same samples and options go through the GGUF model, so the two results can be compared
  // field by field.
  const whisper_run_test::Result expected = whisper_run_test::run(twin, pcm, o);
  ASSERT_EQ(from_legacy.status, 0) << log.dump();
  // The literal text keeps the comparisons below from passing when both models produce the same
  // wrong output.
  EXPECT_EQ(from_legacy.text, "hello world");
  EXPECT_EQ(from_legacy.text, expected.text);
  EXPECT_EQ(from_legacy.segments, expected.segments);
  EXPECT_EQ(from_legacy.language, expected.language);
  EXPECT_EQ(from_legacy.raw_text, expected.raw_text);
  // The session was created on the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
