/*
 * Builds one GGUF file that holds a recognizer and a diarizer together. The script becomes a
 * recognizer script and fixture first, because the diarizer's fixture copies its mel count, sample
 * rate and normalization from there. The recognizer fills the builder, then the diarizer's keys
 * and tensors are added to that same builder.
 */
#include "kit/parakeet_scripted/parakeet_diarized.hpp"

namespace testkit {

ParakeetScript parakeet_diarized_recognizer(const ParakeetDiarizedScript& s) {
  ParakeetScript r;
  r.head = s.head;
  r.stream_style = "cache_aware";
  r.speaker_kernels = s.speaker_kernels;
  if (s.always_blank) r.chain.clear();
  return r;
}

SortformerFixture parakeet_diarizer_fixture(const ParakeetFixture& recognizer, const ParakeetDiarizedScript& s) {
  SortformerFixture f = sortformer_fixture(s.max_speakers);
  f.enc.mels = recognizer.enc.mels;
  f.frame_hop = s.frame_hop;
  f.sample_rate = static_cast<int>(recognizer.sample_rate);
  f.n_fft = 512;
  f.win_length = 400;
  f.hop_length = 160;
  f.normalize = recognizer.normalize;
  f.scripted = s.speakers;
  return f;
}

GgufBuilder parakeet_diarized_gguf(const ParakeetDiarizedScript& s) {
  const ParakeetScript script = parakeet_diarized_recognizer(s);
  const ParakeetFixture rec = parakeet_scripted_fixture(script);
  GgufBuilder b = s.scripted_recognizer ? parakeet_scripted_gguf(script) : parakeet_gguf(rec);
  if (s.always_blank) {
    // No chain: every output but the blank stays at 0, the blank wins.
    const int V = rec.vocab + 1;
    std::vector<float> bias(static_cast<size_t>(V), 0.0f);
    // The blank is the last class, so with a vocabulary of 10 it is index 10 of 11.
    bias[static_cast<size_t>(V - 1)] = 5.0f;
    b.replace_values("joint.out.bias", bias);
  }
  const SortformerFixture d = parakeet_diarizer_fixture(rec, s);
  // The diarizer reads the file's front-end keys; they are written with the
  // recognizer's values.
  write_sortformer_keys(b, d);
  // An empty prefix still puts the tensors under "sortformer." but leaves the key out below, so a
  // reader must fall back to that same name.
  write_sortformer_tensors(b, d, s.prefix.empty() ? "sortformer." : s.prefix);
  if (s.write_embedded_key) b.boolean("stt.parakeet.diarizer.embedded", s.embedded);
  if (!s.prefix.empty()) b.str("stt.parakeet.diarizer.tensor_prefix", s.prefix);
  return b;
}

}  // namespace testkit
