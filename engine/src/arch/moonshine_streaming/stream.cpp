// The streaming Moonshine stream hooks: audio is buffered, an encoder
// frame is committed once its right context has arrived (encoded with its
// left context, adapted and projected into host-held cross keys and
// values), and every few hundred milliseconds of committed audio the
// decoder runs over everything committed; the token prefix on which the
// last hypotheses agree becomes committed text.
#include "arch/moonshine_streaming/moonshine_streaming.hpp"

#include "c_interface.hpp"
#include "dump.hpp"
#include "log.hpp"

#include <algorithm>
#include <cstring>

namespace transcribe::moonshine_streaming {
namespace {

constexpr uint32_t kTagMsst = 0x5453534Du;  // "MSST"
// Used when the extension is absent or passes -1. stream_begin turns the length into a number of
// encoder frames, rounding up.
constexpr int32_t kDefaultUpdateMs = 240;

// The concrete session and model behind one hook call. m is set only when s is, so a hook that has
// tested m may use both.
struct Hooked {
  MoonshineStreamingSession* s = nullptr;
  const MoonshineStreamingModel* m = nullptr;
};

Hooked hooked(transcribe_session* session) {
  Hooked h;
  h.s = dynamic_cast<MoonshineStreamingSession*>(session);
  h.m = h.s != nullptr ? dynamic_cast<const MoonshineStreamingModel*>(h.s->model) : nullptr;
  if (h.m != nullptr && h.m->devices.backends.empty()) h.m = nullptr;
  return h;
}

// The extension checks shared by the check and begin hooks; the update
// length it asks for (-1: none given).
transcribe_status read_ext(const transcribe_stream_params* stream, int32_t& update_ms) {
  update_ms = -1;
  const void* ext = stream != nullptr ? stream->ext : nullptr;
  if (auto e = ext_struct_check(ext, kTagMsst, sizeof(transcribe_moonshine_stream_ext))) return e;
  if (ext != nullptr) {
    transcribe_moonshine_stream_ext x;
    // The extension arrives as an untyped pointer with no promise of alignment, so its bytes are
    // copied into a local struct instead of being read through a cast.
    std::memcpy(&x, ext, sizeof x);
    // -1 asks for the default and passes; 0 passes too and ends up as one encoder frame per
    // update.
    if (x.update_ms < -1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    update_ms = x.update_ms;
  }
  return TRANSCRIBE_OK;
}

// Copies the clocks and revision out, so hooks must settle both before calling. decoded_ms follows
// committed frames, so after a successful feed it can be ahead of the last decoder run by up to
// frames_per_update - 1 frames.
void fill_update(const MoonshineStreamingSession& s, transcribe_stream_update* u, bool changed, bool pending) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = s.revision;
  u->audio_ms = s.audio_in_us / 1000;
  u->decoded_ms = s.audio_done_us / 1000;
  // Subtracted in microseconds before the division: 2000 received and 1900 done gives 0 ms, where
  // the two rounded fields would differ by 1.
  u->pending_ms = pending ? std::max<int64_t>(s.audio_in_us - s.audio_done_us, 0) / 1000 : 0;
}

// Multiplies in 64 bits before dividing, to keep the precision. With 320 samples per frame at
// 16000 samples per second, 7 frames give 140000 us.
int64_t frames_us(const MoonshineStreamingSession& s, int64_t frames) {
  return int64_t{s.samples_per_frame} * frames * 1000000 / kSampleRate;
}

// Besides emptying the buffers, this gives the host keys and values one list per decoder layer,
// the outer size cross_kv_proj insists on.
void clear_stream_state(MoonshineStreamingSession& s, const Hparams& hp) {
  s.pcm.clear();
  s.pcm_start = 0;
  s.adapted.clear();
  s.cross_k_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
  s.cross_v_host.assign(static_cast<size_t>(hp.dec_n_layers), {});
  s.committed_frames = s.decoded_frames = 0;
  s.frame_limit_hit = false;
  s.hypotheses.clear();
  s.received_samples = 0;
}

}  // namespace

bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  (void)model;
  return kind == 1 && tag == kTagMsst;
}

// Applies the same session and extension checks as stream_begin but leaves the session as it was;
// the parsed length is dropped.
transcribe_status stream_check(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
  (void)params;
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t update_ms = -1;
  return read_ext(stream, update_ms);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *h.s;
  const Hparams& hp = h.m->hparams;
  int32_t update_ms = -1;
  // The extension is read before anything is cleared, so a refused begin leaves the session state
  // alone.
  if (auto e = read_ext(stream, update_ms)) return e;
  if (update_ms == -1) update_ms = kDefaultUpdateMs;
  dump_init();
  clear_stream_state(s, hp);
  s.left_context = s.right_context = 0;
  // Each layer's window includes the frame itself, hence the - 1, and the reach adds up over
  // stacked layers. Windows {2, 1} and {3, 2} give a left context of 1 + 2 = 3 and a right context
  // of 0 + 1 = 1. A window of 0 counts like 1.
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    s.left_context += std::max(hp.sliding_windows[2 * static_cast<size_t>(l)] - 1, 0);
    s.right_context += std::max(hp.sliding_windows[2 * static_cast<size_t>(l) + 1] - 1, 0);
  }
  s.embedder_context = 4;
  s.samples_per_frame = 4 * hp.frame_len;
  // Kept in the session because feed and finalize receive no run parameters of their own, yet both
  // decode.
  if (params != nullptr) s.stream_run_params = *params;
  const int64_t S = s.samples_per_frame > 0 ? s.samples_per_frame : 1;
  // Rounds up to whole encoder frames. At 16000 samples per second and S = 320, 240 ms is exactly
  // 12 frames and 250 ms (12.5) becomes 13; the clamp turns 0 into 1.
  const int64_t per = (int64_t{update_ms} * kSampleRate + S * 1000 - 1) / (S * 1000);
  s.frames_per_update = static_cast<int32_t>(std::clamp<int64_t>(per, 1, INT32_MAX));
  // Keys and values of an earlier run must not pass for this stream's, so the cache is marked
  // empty.
  s.cache.n_past = s.cache.n_written = 0;
  s.cache.cross_ready = false;
  s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update) {
  const Hooked h = hooked(session);
  if (h.m == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *h.s;
  const MoonshineStreamingModel& m = *h.m;
  const Hparams& hp = m.hparams;
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  // The clock counts every sample received, so that many small pieces do
  // not lose the fraction of a microsecond each would truncate.
  s.received_samples += n_samples;
  s.audio_in_us = s.received_samples * 1000000 / kSampleRate;
  // Past the frame limit new audio is counted but not buffered. The done clock follows the input,
  // so nothing shows as pending.
  if (s.frame_limit_hit) {
    s.audio_done_us = s.audio_in_us;
    fill_update(s, update, false, false);
    return TRANSCRIBE_OK;
  }
  s.pcm.insert(s.pcm.end(), pcm, pcm + n_samples);
  const int64_t S = s.samples_per_frame;
  // pcm_start is the stream position of pcm[0], so the sum is the total length even after
  // trimming. With S = 320 and a right context of 3, 3200 samples make 10 frames, of which 7 are
  // stable. Early on this is negative and nothing is committed.
  const int64_t stable = (static_cast<int64_t>(s.pcm.size()) + s.pcm_start) / S - s.right_context;
  const int target = static_cast<int>(std::min<int64_t>(hp.max_position_embeddings, stable));
  bool changed = false;
  const int c = s.committed_frames;
  if (target > c) {
    // Encodes the new frames together with their context on both sides, but commits only [c,
    // target).
    if (auto e = flush(s, m, std::max(c - s.left_context, 0), target + s.right_context, c, target)) return e;
    frame_limit_reached(s, m);
    s.audio_done_us = frames_us(s, s.committed_frames);
    // The next flush starts left_context frames before the first uncommitted one, and
    // embedder_context more are kept ahead of that. With 20 committed, 4 and 3, samples from frame
    // 13 on stay.
    const int64_t keep = int64_t{std::max(s.committed_frames - s.embedder_context - s.left_context, 0)} * S;
    if (keep > s.pcm_start && keep - s.pcm_start < static_cast<int64_t>(s.pcm.size())) {
      s.pcm.erase(s.pcm.begin(), s.pcm.begin() + static_cast<ptrdiff_t>(keep - s.pcm_start));
      s.pcm_start = keep;
    }
    if (s.committed_frames > s.decoded_frames && s.committed_frames - s.decoded_frames >= s.frames_per_update) {
      const std::string before = s.text;
      if (auto e = decode_committed(s, m, &s.stream_run_params, false, true)) return e;
      // The maximum keeps committed text from being withdrawn when a later hypothesis agrees on a
      // shorter prefix.
      s.commit_tokens = std::max(s.commit_tokens, agreed_prefix(s, result_token_ids(s)));
      if (s.text != before) {
        ++s.revision;
        changed = true;
      }
    }
  }
  fill_update(s, update, changed, true);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const Hooked h = hooked(session);
  if (h.m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MoonshineStreamingSession& s = *h.s;
  const MoonshineStreamingModel& m = *h.m;
  const Hparams& hp = m.hparams;
  // Ends a stream that has no frame to decode: the audio counts as done and the revision still
  // advances.
  auto empty_end = [&] {
    s.audio_done_us = s.audio_in_us;
    ++s.revision;
    fill_update(s, update, false, false);
    return TRANSCRIBE_OK;
  };
  if (s.pcm.empty() && s.pcm_start == 0) return empty_end();
  // The encoder graph refuses lengths that are not a multiple of frame_len, so the tail is filled
  // with silence: at frame_len 80, 250 samples become 320.
  if (hp.frame_len > 0 && s.pcm.size() % static_cast<size_t>(hp.frame_len) != 0)
    s.pcm.resize((s.pcm.size() / static_cast<size_t>(hp.frame_len) + 1) * static_cast<size_t>(hp.frame_len), 0.0f);
  const int64_t S = s.samples_per_frame > 0 ? s.samples_per_frame : 1;
  const int64_t avail = (static_cast<int64_t>(s.pcm.size()) + s.pcm_start) / S;
  const int target = static_cast<int>(std::min<int64_t>(hp.max_position_embeddings, avail));
  const int c = s.committed_frames;
  if (target > c) {
    // No more audio will come, so the last frames are encoded with whatever right context exists
    // instead of waiting for a full one.
    const int end = static_cast<int>(std::min<int64_t>(int64_t{target} + s.right_context, avail));
    if (auto e = flush(s, m, std::max(c - s.left_context, 0), end, c, target)) {
      fill_update(s, update, s.valid != 0, true);
      return e;
    }
  }
  if (avail > hp.max_position_embeddings) frame_limit_reached(s, m);
  if (s.committed_frames <= 0) return empty_end();
  // If the last decoder run already covered every committed frame, its result becomes final
  // without another run. The branch below then only warns when that result was cut short.
  if (s.committed_frames > s.decoded_frames || s.valid == 0) {
    if (auto e = decode_committed(s, m, &s.stream_run_params, dump_active(), false)) {
      fill_update(s, update, s.valid != 0, true);
      return e;
    }
  } else if (s.truncated != 0) {
    if (s.repetition != 0)
      transcribe_log(kLogWarn,
                     "moonshine_streaming stream: the final transcript stopped when the output began repeating before "
                     "end-of-stream; it may be incomplete.");
    else if (!s.frame_limit_hit)
      transcribe_log(kLogWarn,
                     "moonshine_streaming stream: the final transcript reached the generation budget before "
                     "end-of-stream; it may be incomplete.");
  }
  s.audio_done_us = s.audio_in_us;
  // From here nothing can change, so every token, word and segment counts as final and the
  // hypotheses are no longer needed.
  s.commit_tokens = static_cast<int32_t>(s.tokens.size());
  s.final_words = static_cast<int32_t>(s.words.size());
  s.final_segments = static_cast<int32_t>(s.segments.size());
  s.hypotheses.clear();
  ++s.revision;
  fill_update(s, update, s.valid != 0, false);
  return TRANSCRIBE_OK;
}

// Needs no model, so the per-layer lists are emptied in place and keep their number. A null or
// foreign session is ignored.
void stream_reset(transcribe_session* session) {
  auto* s = dynamic_cast<MoonshineStreamingSession*>(session);
  if (s == nullptr) return;
  s->pcm.clear();
  s->pcm_start = 0;
  s->adapted.clear();
  for (auto& list : s->cross_k_host) list.clear();
  for (auto& list : s->cross_v_host) list.clear();
  s->committed_frames = s->decoded_frames = 0;
  s->frame_limit_hit = false;
  s->hypotheses.clear();
  s->received_samples = 0;
}

}  // namespace transcribe::moonshine_streaming
