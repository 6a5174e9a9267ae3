// Uploads reference weights into a test rig as Granite weight views.
#pragma once

#include "arch/granite/granite.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/causal_reference.hpp"
#include "kit/engine/granite_reference.hpp"

#include <vector>

namespace granite_test {

// Converts reference weights and rows into the forms the engine takes, loads generated files as
// models, and runs scripted models through the C interface. upload_layer walks all slots and gives
// the requested matrix type only to those that can carry it, leaving the rest in F32. The row
// helpers go between nested doubles and flat arrays in row order, so the reference and the graph
// can be fed the same data. For whole runs, ScriptedModel provides the session, run() drives it,
// and read_result() copies what the session reports into a Result that no longer depends on it.
inline transcribe::GraniteConformerLayer upload_layer(testkit::Rig& rig, const testkit::GraniteRefDims& d,
                                                      const testkit::GraniteRefLayer& w,
                                                      ggml_type matrix = GGML_TYPE_F32) {
  transcribe::GraniteConformerLayer L;
  for (int s = 0; s < transcribe::kGraniteConformerSlots; ++s) {
    const std::vector<int64_t> ne = testkit::GraniteRefLayer::extents(d, s);
    // Block types such as Q8_0 store rows in blocks of 32 values, so a first extent that is not a
    // multiple of 32 stays in F32: 64 qualifies, 16 does not. Vectors and the two named slots stay
    // in F32 whatever their size.
    const bool is_matrix = ne.size() >= 2 && ne[0] % 32 == 0 && s != transcribe::kGcPw1W && s != transcribe::kGcPw2W;
    L.slot[static_cast<size_t>(s)] = rig.weight(is_matrix ? matrix : GGML_TYPE_F32, ne, w.slot[static_cast<size_t>(s)]);
  }
  return L;
}

// Rows follow one another without padding; each value is rounded to float.
inline std::vector<float> flatten(const testkit::Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows)
    for (double x : r) v.push_back(static_cast<float>(x));
  return v;
}

// Keeps full double precision, for use where the reference's own values are compared.
inline std::vector<double> flatten_d(const testkit::Rows& rows) {
  std::vector<double> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// Drawn as floats and then widened, so flatten() returns exactly the drawn values and both sides
// of a comparison start from the same input.
inline testkit::Rows random_rows(int T, int D, uint32_t seed) {
  std::vector<float> v = testkit::random_values(static_cast<size_t>(T) * D, seed);
  testkit::Rows r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(D)));
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < D; ++i) r[t][i] = v[static_cast<size_t>(t) * D + i];
  return r;
}

}  // namespace granite_test

// --- models and runs -------------------------------------------------------
#include "kit/engine/family_test.hpp"
#include "kit/engine/granite_gguf.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"

#include <string>
#include <utility>

namespace granite_test {

using transcribe::granite::GraniteModel;
using transcribe::granite::GraniteSession;

using testkit::family::init_cpu_backends;
using testkit::family::ModelPtr;

// Writes the builder and loads it through granite::load on the CPU.
inline transcribe_status load_file(const testkit::GgufBuilder& b, const testkit::TempFolder& dir, ModelPtr& out) {
  return testkit::family::load_through(transcribe::granite::load, b, dir, out);
}

// Null for an empty pointer as well as for a model of another type, so one null check covers both.
inline GraniteModel* as_granite(const ModelPtr& m) { return dynamic_cast<GraniteModel*>(m.get()); }

inline std::vector<float> audio(int n_samples, float freq = 0.05f) {
  return testkit::family::tone(n_samples, freq, {0.3f, 0.05f, 0.7f});
}

// A scripted model loaded through the C interface with a session on it.
class ScriptedModel : public testkit::family::ScriptedModel {
 public:
  using testkit::family::ScriptedModel::ScriptedModel;
  // scripted() is static, so it can build the file before the base class, which takes the finished
  // builder, is constructed.
  explicit ScriptedModel(testkit::GraniteScript script) : ScriptedModel(scripted(script)) {}

  // The scripted file with every capability key the tests use.
  static testkit::GgufBuilder scripted(testkit::GraniteScript script,
                                       const testkit::GraniteFixture& f = testkit::granite_scripted_fixture()) {
    testkit::GgufBuilder b = testkit::granite_scripted_gguf(script, f);
    b.boolean("stt.capability.word_timestamps", true);
    b.boolean("stt.capability.speaker_diarization", true);
    b.boolean("stt.capability.vocabulary", true);
    b.boolean("stt.capability.transcript_prefix", true);
    return b;
  }

  // Null if the session is not a GraniteSession, so callers should check it before use.
  GraniteSession* granite() const { return dynamic_cast<GraniteSession*>(session); }
};

// Owns copies of the texts, so it stays usable after the session runs again. Status and kind start
// at -1, which keeps an unfilled Result from looking like a success. segments[i] and times[i]
// belong to the same segment.
struct Result {
  transcribe_status status = -1;
  std::string text;
  std::string raw_text;
  int32_t kind = -1;
  std::vector<std::string> segments;
  std::vector<std::pair<int64_t, int64_t>> times;
};

// Reads the session whatever the status is, so tests can also look at what a failed run leaves
// behind.
inline Result read_result(transcribe_session* session, transcribe_status status) {
  Result r;
  r.status = status;
  r.text = transcribe_result_text(session);
  r.raw_text = transcribe_result_raw_text(session);
  r.kind = transcribe_result_timestamp_kind(session);
  for (int32_t i = 0; i < transcribe_result_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_result_segment(session, i, &seg), 0);
    r.segments.push_back(seg.text);
    r.times.emplace_back(seg.t0_ms, seg.t1_ms);
  }
  return r;
}

// Null params are passed on as they are. The result is read after a failure too, so callers must
// check status themselves.
inline Result run(ScriptedModel& m, const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
  const transcribe_status st = transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
  return read_result(m.session, st);
}

inline transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

}  // namespace granite_test
