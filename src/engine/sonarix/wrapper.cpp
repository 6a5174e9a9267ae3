/*
 * Turns typed options into the C structs of the transcribe library, calls it, and turns what comes
 * back into owned C++ values or an AsrError. Work goes from model_load_file to session_init and
 * then either to session_run or to a stream, which is begun, fed, finalized and reset. Strings
 * that a C struct points to are kept in an object that outlives the engine call. Sessions share
 * their model's state through a counted reference; its lock and its stream_active flag allow one
 * stream per model and refuse runs while it is open.
 */
#include "engine/sonarix/sonarix.hpp"

#include <algorithm>
#include <format>
#include <limits>
#include <tuple>
#include <utility>

namespace sonarix {

namespace vp = vocarin::protocol;

namespace {

using vp::sanitize_c_text;

// For messages only. Invalid bytes are replaced, so the result may no longer name the file; engine
// calls take their path from c_path.
std::string display_path(const std::filesystem::path& path) { return vp::sanitize_utf8(path.native()); }

// A path has to pass two checks: it must be valid UTF-8, and c_text must accept it, which refuses
// an interior NUL. The caller has to keep the returned string alive while the engine uses its
// pointer.
AsrResult<std::string> c_path(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!vp::utf8_valid(native))
    return std::unexpected(AsrError{AsrErrorKind::InvalidArgument, "non-UTF-8 path: " + display_path(path), {}});
  return c_text(native);
}

// Takes the full size_t so that the message shows the real length, for example 2147483648, and not
// a wrapped one.
AsrError too_long(std::size_t n) {
  return AsrError{AsrErrorKind::InvalidArgument, std::format("length {} exceeds i32::MAX", n), {}};
}

// Leaves the index unset, because the details do not tell a position: list_devices fills it in,
// model_device_info does not. The engine's own pointer is kept so that model_load_file can hand it
// back later.
EngineDevice device_from_info(const transcribe_device_info& info, const transcribe_device* handle) {
  EngineDevice d;
  d.name = sanitize_c_text(info.name);
  d.description = sanitize_c_text(info.description);
  d.kind = sanitize_c_text(info.backend);
  // Null and the empty string both mean that the device has no id.
  if (info.device_id != nullptr && info.device_id[0] != '\0') d.id = sanitize_c_text(info.device_id);
  d.memory_total = info.memory_total;
  d.memory_free = info.memory_free;
  d.handle = handle;
  // The range is checked before the cast. A type of -1 cast straight to uint8 would become 255;
  // here it becomes 4, as does 7.
  d.device_type = info.type >= 0 && info.type <= 3 ? static_cast<std::uint8_t>(info.type) : 4;
  return d;
}

// Copies the strings, so the result does not depend on the engine's arrays. A count of zero or
// less is caught before reserve, where a negative number would turn into a huge size.
std::vector<std::string> c_text_list(const char* const* items, std::int32_t count) {
  std::vector<std::string> out;
  if (items == nullptr || count <= 0) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) out.push_back(sanitize_c_text(items[i]));
  return out;
}

// Numbers outside 0 to 4 become None, so an unknown kind such as 7 never travels on as an enum
// value without a name.
vp::TimestampKind timestamp_kind_of(std::int32_t v) {
  return v >= 0 && v <= 4 ? static_cast<vp::TimestampKind>(v) : vp::TimestampKind::None;
}

// Mapped case by case because the engine's numbers do not follow the order of the enumerators.
// There is no default case, so compilers can warn when a new enumerator is not handled; the return
// at the end serves values outside the enumeration.
std::int32_t backend_request(Backend backend) {
  switch (backend) {
    case Backend::Auto: return TRANSCRIBE_BACKEND_AUTO;
    case Backend::Cpu: return TRANSCRIBE_BACKEND_CPU;
    case Backend::CpuAccel: return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case Backend::Metal: return TRANSCRIBE_BACKEND_METAL;
    case Backend::Vulkan: return TRANSCRIBE_BACKEND_VULKAN;
    case Backend::Cuda: return TRANSCRIBE_BACKEND_CUDA;
    case Backend::Rocm: return TRANSCRIBE_BACKEND_ROCM;
  }
  return TRANSCRIBE_BACKEND_AUTO;
}

// Stores the checked copy in out and points field at it. The pointer is taken only after the move,
// because moving a short string can change where its characters live. For the same reason out must
// not be moved or changed until the engine call is over.
AsrResult<void> optional_c_text(const std::optional<std::string>& in, std::optional<std::string>& out,
                                const char*& field) {
  field = nullptr;
  if (!in) return {};
  auto t = c_text(*in);
  if (!t) return std::unexpected(std::move(t.error()));
  out = std::move(*t);
  field = out->c_str();
  return {};
}

}  // namespace

// ------------------------------------------------------------- handles

AsrModel::AsrModel(transcribe_model* handle)
    : state_(new State, [](State* s) {
        // Runs when the last reference to the model goes, whether an AsrModel or a session holds
        // it. The engine model is freed first, while the State that holds its handle still exists.
        transcribe_model_free(s->handle);
        delete s;
      }) {
  // Stored after the deleter was set up, which works because the deleter reads the handle only
  // when it runs.
  state_->handle = handle;
}

AsrSession::AsrSession(AsrSession&& other) noexcept
    : model_(std::move(other.model_)), handle_(std::exchange(other.handle_, nullptr)) {}

// The session held so far is freed before the new one is taken over. Without the test for
// self-assignment, release() would free the very session that should be kept.
AsrSession& AsrSession::operator=(AsrSession&& other) noexcept {
  if (this != &other) {
    release();
    model_ = std::move(other.model_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

AsrSession::~AsrSession() { release(); }

void AsrSession::release() {
  // The session goes before the model reference that keeps its model.
  if (handle_ != nullptr) transcribe_session_free(handle_);
  // The null handle makes a second release do nothing, and likewise the destructor of a session
  // that was moved from.
  handle_ = nullptr;
  // Frees the engine model too if this was the last reference to it.
  model_ = AsrModel();
}

// ------------------------------------------------------------- set-up

AsrResult<void> init_backends_with(const std::optional<std::filesystem::path>& backend_dir, std::uint32_t mask) {
  // Declared at function level because params.backend_dir points into it until the engine call has
  // returned.
  std::optional<std::string> dir;
  if (backend_dir) {
    auto p = c_path(*backend_dir);
    if (!p) return std::unexpected(std::move(p.error()));
    dir = std::move(*p);
  }
  transcribe_init_backends_params params;
  // The initialiser has to run before the fields are set, since it writes the whole struct
  // including its size.
  transcribe_init_backends_params_init(&params);
  params.backend_dir = dir ? dir->c_str() : nullptr;
  params.allowed_backends = mask;
  const transcribe_status st = transcribe_init_backends_ex(&params);
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "init_backends_with"));
  return {};
}

std::vector<EngineDevice> list_devices() {
  std::vector<EngineDevice> out;
  const std::int32_t n = transcribe_device_count();
  if (n > 0) out.reserve(static_cast<std::size_t>(n));
  // The count is asked again in each round, so the loop ends correctly if the list shrinks; n only
  // sizes the reservation.
  for (std::int32_t i = 0; i < transcribe_device_count(); ++i) {
    const transcribe_device* d = transcribe_device_get(i);
    if (d == nullptr) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    // One device that cannot be read is skipped and does not spoil the rest of the list.
    if (transcribe_device_get_info(d, &info) != TRANSCRIBE_OK) continue;
    EngineDevice device = device_from_info(info, d);
    // This is the engine's position, not the place in the returned list. If device 1 is skipped,
    // the second entry returned has index 2.
    device.index = static_cast<std::size_t>(i);
    out.push_back(std::move(device));
  }
  return out;
}

// ------------------------------------------------------------- models

AsrResult<AsrModel> model_load_file(const std::filesystem::path& path, const LoadOptions& options) {
  // Comes first, so that a library of another version is not handed structs it may lay out
  // differently.
  if (auto v = check_library_version(); !v) return std::unexpected(std::move(v.error()));
  auto cpath = c_path(path);
  if (!cpath) return std::unexpected(std::move(cpath.error()));
  transcribe_load_params params;
  transcribe_init_struct32(&params);
  // The three settings go on top of the initialised defaults. Without a chosen device the pointer
  // is null, and extra_flag is what switches memory mapping off.
  params.backend_request = backend_request(options.backend);
  params.device = options.device ? options.device->handle : nullptr;
  params.no_mmap = options.extra_flag ? 1 : 0;
  transcribe_model* handle = nullptr;
  const transcribe_status st = transcribe_model_load_file(cpath->c_str(), &params, &handle);
  if (st != TRANSCRIBE_OK) {
    // A failed load returns no model; free one should the engine leave it.
    if (handle != nullptr) transcribe_model_free(handle);
    return std::unexpected(status_to_error(st, "load " + display_path(path)));
  }
  // From here on the returned object owns the handle and frees it with its last copy.
  return AsrModel(handle);
}

std::string model_arch(const AsrModel& model) { return sanitize_c_text(transcribe_model_arch(model.handle())); }
std::string model_variant(const AsrModel& model) {
  return sanitize_c_text(transcribe_model_variant(model.handle()));
}
std::string model_backend_name(const AsrModel& model) {
  return sanitize_c_text(transcribe_model_backend_name(model.handle()));
}

// A model without a device has no engine status to report, so the error gets its own text. A
// failed query for details goes through status_to_error as usual.
AsrResult<EngineDevice> model_device_info(const AsrModel& model) {
  const transcribe_device* h = transcribe_model_device(model.handle());
  if (h == nullptr) return std::unexpected(AsrError{AsrErrorKind::BackendFailure, "model has no resolved device", {}});
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  const transcribe_status st = transcribe_device_get_info(h, &info);
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "device_get_info"));
  return device_from_info(info, h);
}

// Everything is copied out of the engine's struct: flags become bools, the lists become owned
// strings, and an unknown timestamp kind becomes None.
AsrResult<Capabilities> model_capabilities(const AsrModel& model) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  const transcribe_status st = transcribe_model_capabilities(model.handle(), &caps);
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "capabilities"));
  Capabilities out;
  out.native_sample_rate = caps.native_sample_rate;
  out.languages = c_text_list(caps.languages, caps.n_languages);
  out.translate_target_languages = c_text_list(caps.translate_target_languages, caps.n_translate_target_languages);
  out.max_timestamp_kind = timestamp_kind_of(caps.max_timestamp_kind);
  out.supports_language_detect = caps.supports_language_detect != 0;
  out.supports_translate = caps.supports_translate != 0;
  out.supports_streaming = caps.supports_streaming != 0;
  out.supports_spec_decode = caps.supports_spec_decode != 0;
  out.max_audio_ms = caps.max_audio_ms;
  return out;
}

// Expects the number of the feature bit, such as 7, and not the mask 1 << 7.
bool model_supports(const AsrModel& model, std::uint32_t bit) {
  return transcribe_model_supports(model.handle(), bit);
}

// ------------------------------------------------------------- runs

AsrResult<AsrSession> session_init(const AsrModel& model) {
  transcribe_session_params params;
  // No field is changed afterwards, so sessions run with the defaults of the initialiser.
  transcribe_init_struct24(&params);
  transcribe_session* handle = nullptr;
  const transcribe_status st = transcribe_session_init(model.handle(), &params, &handle);
  if (st != TRANSCRIBE_OK) {
    // Should a failed call still leave a handle behind, it is freed here, because no AsrSession
    // will own it.
    if (handle != nullptr) transcribe_session_free(handle);
    return std::unexpected(status_to_error(st, "session init"));
  }
  // The session takes its own reference to the model, so the caller may drop theirs.
  return AsrSession(model, handle);
}

// Struct and prompt string live together in one heap object. The struct's pointer into the string
// therefore stays valid when the unique_ptr is moved into the RunParams.
AsrResult<std::unique_ptr<WhisperExt>> whisper_ext_from_options(const WhisperRunOptions& o) {
  auto w = std::make_unique<WhisperExt>();
  transcribe_whisper_run_ext_init(&w->ext);
  if (o.initial_prompt) {
    auto t = c_text(*o.initial_prompt);
    if (!t) return std::unexpected(std::move(t.error()));
    w->initial_prompt = std::move(*t);
    w->ext.initial_prompt = w->initial_prompt.c_str();
  }
  // The option has three states: unset keeps the default, while an explicit false writes 0.
  if (o.condition_on_prev_tokens) w->ext.condition_on_prev_tokens = *o.condition_on_prev_tokens ? 1 : 0;
  // From here on only options with a value overwrite the defaults. Setting temperature to 0.5
  // alone leaves temperature_inc at 0.2.
  if (o.temperature) w->ext.temperature = *o.temperature;
  if (o.temperature_inc) w->ext.temperature_inc = *o.temperature_inc;
  if (o.compression_ratio_thold) w->ext.compression_ratio_thold = *o.compression_ratio_thold;
  if (o.logprob_thold) w->ext.logprob_thold = *o.logprob_thold;
  if (o.no_speech_thold) w->ext.no_speech_thold = *o.no_speech_thold;
  if (o.max_prev_context_tokens) w->ext.max_prev_context_tokens = *o.max_prev_context_tokens;
  if (o.seed) w->ext.seed = *o.seed;
  if (o.max_initial_timestamp) w->ext.max_initial_timestamp = *o.max_initial_timestamp;
  return w;
}

// Builds the C struct along with all the strings it points to, in one heap object. The caller has
// to keep that object until the engine call has returned. The first string that c_text refuses
// ends the work, and nothing has reached the engine by then.
AsrResult<std::unique_ptr<RunParams>> build_run_params(const RunOptions& o) {
  auto rp = std::make_unique<RunParams>();
  transcribe_run_params& p = rp->params;
  transcribe_run_params_init(&p);
  p.task = static_cast<std::int32_t>(o.task);
  p.timestamps = static_cast<std::int32_t>(o.timestamps);
  p.pnc = static_cast<std::int32_t>(o.pnc);
  p.itn = static_cast<std::int32_t>(o.itn);
  p.diarize = static_cast<std::int32_t>(o.diarize);
  p.keep_special_tags = o.keep_special_tags ? 1 : 0;
  p.spec_k_drafts = o.spec_k_drafts;
  for (auto [in, out, field] : {std::tuple{&o.language, &rp->language, &p.language},
                                std::tuple{&o.target_language, &rp->target_language, &p.target_language},
                                std::tuple{&o.prompt, &rp->prompt, &p.prompt},
                                std::tuple{&o.prefix, &rp->prefix, &p.prefix}}) {
    // Each tuple links an option, the place that owns its copy, and the struct field that points
    // to the copy. Unset options leave the field null.
    if (auto r = optional_c_text(*in, *out, *field); !r) return std::unexpected(std::move(r.error()));
  }
  p.family = nullptr;
  if (o.family) {
    auto w = whisper_ext_from_options(std::get<WhisperRunOptions>(o.family->value));
    if (!w) return std::unexpected(std::move(w.error()));
    rp->whisper = std::move(*w);
    p.family = &rp->whisper->ext;
  }
  p.vocabulary = nullptr;
  p.n_vocabulary = 0;
  if (!o.vocabulary.empty()) {
    if (o.vocabulary.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(too_long(o.vocabulary.size()));
    // The count is checked against int32 first because n_vocabulary has that type.
    rp->vocabulary.reserve(o.vocabulary.size());
    for (const auto& entry : o.vocabulary) {
      auto t = c_text(entry);
      if (!t) return std::unexpected(std::move(t.error()));
      rp->vocabulary.push_back(std::move(*t));
    }
    rp->vocabulary_ptrs.reserve(rp->vocabulary.size());
    // The pointers are gathered in a loop of their own after the last string was added. Growing
    // the string vector later would move short strings and leave the pointers stale.
    for (const auto& entry : rp->vocabulary) rp->vocabulary_ptrs.push_back(entry.c_str());
    p.vocabulary = rp->vocabulary_ptrs.data();
    p.n_vocabulary = static_cast<std::int32_t>(rp->vocabulary_ptrs.size());
  }
  return rp;
}

// Runs one whole buffer and returns its transcript. Options and length are checked before the lock
// is taken, so bad input fails at once and does not wait for a run in progress.
AsrResult<Transcript> session_run(AsrSession& session, std::span<const float> samples, const RunOptions& options) {
  auto params = build_run_params(options);
  if (!params) return std::unexpected(std::move(params.error()));
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(too_long(samples.size()));
  transcribe_status st;
  {
    AsrModel::State& state = session.model().state();
    // Held for the whole run, so runs and stream calls on one model take turns even when they come
    // from different sessions. The flag is tested under the same lock, so no stream can begin
    // between the test and the run.
    std::lock_guard lock(state.lock);
    if (state.stream_active) {
      return std::unexpected(
          AsrError{AsrErrorKind::Busy, "a stream is active on this model; finish or drop it before run()", {}});
    }
    st = transcribe_run(session.handle(), samples.data(), static_cast<std::int32_t>(samples.size()),
                        &(*params)->params);
  }
  // After these three the engine still has usable output, so it is attached to the error. Other
  // failures return without a transcript.
  if (st == TRANSCRIBE_ERR_ABORTED || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION) {
    AsrError e = status_to_error(st, "run");
    e.partial = transcript_from_session(session);
    return std::unexpected(std::move(e));
  }
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "run"));
  return transcript_from_session(session);
}

// ------------------------------------------------------------- streams

namespace {

// Joins several lambdas into one callable, so that std::visit picks the one that fits the type
// held. A new stream family without a lambda of its own does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// An empty option leaves the default of the initialiser in place, such as -1 for left_ms.
void set_if(std::int32_t& field, const std::optional<std::int32_t>& value) {
  if (value) field = *value;
}

// Takes no lock itself; stream_feed calls it while it holds the model's lock.
std::int32_t stream_state_locked(const AsrSession& session) { return transcribe_stream_state(session.handle()); }

}  // namespace

// Each family fills its own C struct, starting from that struct's initialiser, which also sets
// size and tag. The variant sits on the heap, so the address given to the engine does not change.
std::unique_ptr<StreamExt> stream_ext_from_options(const StreamFamilyOptions& options) {
  return std::visit(
      Overloaded{
          [](const ParakeetCacheAware& o) {
            transcribe_parakeet_stream_ext e;
            transcribe_parakeet_stream_ext_init(&e);
            set_if(e.att_context_right, o.att_context_right);
            return std::make_unique<StreamExt>(e);
          },
          [](const ParakeetBuffered& o) {
            transcribe_parakeet_buffered_ext e;
            transcribe_parakeet_buffered_ext_init(&e);
            set_if(e.left_ms, o.left_ms);
            set_if(e.chunk_ms, o.chunk_ms);
            set_if(e.right_ms, o.right_ms);
            return std::make_unique<StreamExt>(e);
          },
          [](const MoonshineStreaming& o) {
            transcribe_moonshine_stream_ext e;
            transcribe_moonshine_stream_ext_init(&e);
            set_if(e.update_ms, o.update_ms);
            return std::make_unique<StreamExt>(e);
          },
          [](const VoxtralRealtime& o) {
            transcribe_voxtral_realtime_stream_ext e;
            transcribe_voxtral_realtime_stream_ext_init(&e);
            set_if(e.delay_tokens, o.delay_tokens);
            set_if(e.step_ms, o.step_ms);
            return std::make_unique<StreamExt>(e);
          },
      },
      options);
}

// The source is left detached and inactive, so its destructor will not reset a stream that now
// belongs to the new object.
AsrStream::AsrStream(AsrStream&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)), active_(std::exchange(other.active_, false)) {}

AsrStream& AsrStream::operator=(AsrStream&& other) noexcept {
  if (this != &other) {
    // Ends the stream held so far. Merely overwriting the pointer would leave its model marked
    // busy.
    if (session_ != nullptr) stream_reset(*this);
    session_ = std::exchange(other.session_, nullptr);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

// Also resets after a finalize, because finalizing does not detach the stream. Only a reset or a
// move leaves nothing to do here.
AsrStream::~AsrStream() {
  if (session_ != nullptr) stream_reset(*this);
}

AsrResult<AsrStream> session_stream_begin(AsrSession& session, const RunOptions& options,
                                          const StreamOptions& stream_options) {
  auto params = build_run_params(options);
  if (!params) return std::unexpected(std::move(params.error()));
  std::unique_ptr<StreamExt> ext;
  if (stream_options.family) ext = stream_ext_from_options(*stream_options.family);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  // The engine needs the address of the C struct inside the variant, not of the variant itself.
  // Both ext and params stay alive until this function returns.
  sp.ext = ext ? std::visit([](const auto& e) -> const void* { return &e; }, *ext) : nullptr;
  sp.mode = stream_options.mode;
  sp.agreement = stream_options.agreement;

  AsrModel::State& state = session.model().state();
  // Testing and setting the flag happen under one lock, so two threads cannot both begin a stream
  // on the same model.
  std::lock_guard lock(state.lock);
  if (state.stream_active)
    return std::unexpected(AsrError{AsrErrorKind::Busy, "a stream is already active on this model", {}});
  const transcribe_status st = transcribe_stream_begin(session.handle(), &(*params)->params, &sp);
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "stream begin"));
  // Set only after the engine agreed, so a refused begin leaves the model free.
  state.stream_active = true;
  // The stream refers to the caller's session, which has to stay where it is until the stream is
  // reset or destroyed.
  return AsrStream(session);
}

AsrResult<StreamUpdate> stream_feed(AsrStream& stream, std::span<const float> samples) {
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(too_long(samples.size()));
  // A stream that was reset or moved from has no session, so it is answered here without an engine
  // call.
  if (stream.session_ == nullptr)
    return std::unexpected(status_to_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "stream feed"));
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  transcribe_status st;
  {
    AsrModel::State& state = stream.session_->model().state();
    std::lock_guard lock(state.lock);
    st = transcribe_stream_feed(stream.session_->handle(), samples.data(), static_cast<std::int32_t>(samples.size()),
                                &update);
    // State 3 is the engine's failed state, read under the same lock as the feed. The active_ test
    // matters: a stream that has already ended must not clear a flag that a newer stream on this
    // model may have set.
    if (stream_state_locked(*stream.session_) == 3 && stream.active_) {
      state.stream_active = false;
      stream.active_ = false;
    }
  }
  if (st != TRANSCRIBE_OK) return std::unexpected(status_to_error(st, "stream feed"));
  return StreamUpdate{update.changed != 0,    update.final != 0,        update.revision,
                      update.audio_ms,        update.decoded_ms,        update.pending_ms,
                      update.committed_changed != 0, update.tentative_changed != 0};
}

// Copies the three texts out of the engine's view, so the result does not depend on the session's
// later calls.
StreamTexts stream_text_from_engine(const AsrSession& session) {
  transcribe_stream_text_info info;
  // The text view has the device record's size (64 bytes, all zero); its
  // initialiser serves it.
  transcribe_device_info_init(reinterpret_cast<transcribe_device_info*>(&info));
  transcribe_stream_text(session.handle(), &info);
  return StreamTexts{sanitize_c_text(info.text), sanitize_c_text(info.committed), sanitize_c_text(info.tentative)};
}

// Ends the stream and frees the model for runs, whatever status the engine returns. The session
// stays attached, so its text can still be read and a reset still has to follow. The update is
// filled by the engine but not passed on.
transcribe_status stream_finalize(AsrStream& stream) {
  if (stream.session_ == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  AsrModel::State& state = stream.session_->model().state();
  std::lock_guard lock(state.lock);
  const transcribe_status st = transcribe_stream_finalize(stream.session_->handle(), &update);
  if (stream.active_) state.stream_active = false;
  stream.active_ = false;
  return st;
}

// Resets the engine's stream and detaches the object. The flag is cleared only if this stream was
// still active, since otherwise it may belong to another one. A second call returns at the first
// line.
void stream_reset(AsrStream& stream) {
  if (stream.session_ == nullptr) return;
  {
    AsrModel::State& state = stream.session_->model().state();
    std::lock_guard lock(state.lock);
    transcribe_stream_reset(stream.session_->handle());
    if (stream.active_) state.stream_active = false;
  }
  stream.active_ = false;
  // Comes last, because the model's state and the engine handle are both reached through this
  // pointer.
  stream.session_ = nullptr;
}

// Builds an owned transcript from the session's latest results. Each list is read by count and
// index, so a count of zero leaves it empty, and each item gets a freshly initialised struct so
// that nothing carries over from the one before.
Transcript transcript_from_session(const AsrSession& session) {
  const transcribe_session* s = session.handle();
  Transcript t;
  t.text = sanitize_c_text(transcribe_result_text(s));
  t.raw_text = sanitize_c_text(transcribe_result_raw_text(s));
  // An empty language is treated like none at all, so callers need to test only whether the
  // optional is set.
  if (const char* lang = transcribe_result_language(s); lang != nullptr && lang[0] != '\0')
    t.language = sanitize_c_text(lang);
  t.timestamp_kind = timestamp_kind_of(transcribe_result_timestamp_kind(s));

  const std::int32_t n_segments = transcribe_result_n_segments(s);
  for (std::int32_t i = 0; i < n_segments; ++i) {
    transcribe_segment v;
    // The segment view has the capabilities' size; their initialiser
    // serves it.
    transcribe_capabilities_init(reinterpret_cast<transcribe_capabilities*>(&v));
    transcribe_result_segment(s, i, &v);
    t.segments.push_back(vp::Segment{v.t0_ms, v.t1_ms, v.first_word, v.n_words, v.first_token, v.n_tokens,
                                     sanitize_c_text(v.text), v.speaker_id});
  }
  const std::int32_t n_speakers = transcribe_result_n_speaker_segments(s);
  for (std::int32_t i = 0; i < n_speakers; ++i) {
    transcribe_speaker_segment v;
    transcribe_init_struct32(&v);
    transcribe_result_speaker_segment(s, i, &v);
    t.speaker_segments.push_back(vp::SpeakerSegment{v.t0_ms, v.t1_ms, v.speaker_id, v.p});
  }
  const std::int32_t n_words = transcribe_result_n_words(s);
  for (std::int32_t i = 0; i < n_words; ++i) {
    transcribe_word v;
    // Words and tokens are both 48 bytes and share this initialiser.
    transcribe_init_struct48(&v);
    transcribe_result_word(s, i, &v);
    t.words.push_back(
        vp::Word{v.t0_ms, v.t1_ms, v.seg_index, v.first_token, v.n_tokens, sanitize_c_text(v.text)});
  }
  const std::int32_t n_tokens = transcribe_result_n_tokens(s);
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    transcribe_token v;
    transcribe_init_struct48(&v);
    transcribe_result_token(s, i, &v);
    t.tokens.push_back(
        vp::Token{v.id, v.p, v.t0_ms, v.t1_ms, v.seg_index, v.word_index, sanitize_c_text(v.text)});
  }
  transcribe_timings timings;
  transcribe_init_struct24(&timings);
  transcribe_result_timings(s, &timings);
  t.timings = vp::Timings{timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
  return t;
}

}  // namespace sonarix
