/*
 * Runs engine tests against hooks that take their behaviour from one process-wide script and write
 * back what they were called with. A FakeFamily fills a descriptor with the chosen hooks, puts it
 * in a registry and enters itself in a list of live families, where the load hook looks up the
 * descriptor by name. Loaded models keep a pointer into that family, so it must outlive them.
 * Sessions then go through the run or stream hooks, which share the same script. Its settings and
 * counters carry over from test to test until the script is reassigned, and nothing locks it.
 */
#include "kit/engine/fake_family.hpp"

#include "gguf_readers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>

namespace testkit {
namespace {

// Pointers here are not owned: the constructor of a family adds its own and the destructor removes
// it. The function-local static is built on first use, whatever the order of other static objects.
std::vector<FakeFamily*>& live_families() {
  static std::vector<FakeFamily*> live;
  return live;
}

// The oldest live family with the name wins, so two live families of one name would both yield the
// first one's descriptor. Null names are skipped because a string cannot be compared with a null
// pointer.
const transcribe_arch* arch_named(const std::string& name) {
  for (FakeFamily* f : live_families())
    if (f->arch()->name != nullptr && name == f->arch()->name) return f->arch();
  return nullptr;
}

// The integer case throws something not derived from std::exception, so a handler for that base
// class does not catch it.
void throw_as(Throw kind) {
  switch (kind) {
    case Throw::none: return;
    case Throw::bad_alloc: throw std::bad_alloc();
    case Throw::runtime_error: throw std::runtime_error("fake family failure");
    case Throw::integer: throw 7;
  }
}

// Non-null role tables: the fake never calls them.
const int kOpsTable = 0;

transcribe_status fake_load(transcribe::LoadContext* ctx, const transcribe_load_params* params,
                            transcribe_model** out) {
  FakeScript& s = fake_script();
  ++s.loads;
  throw_as(s.load_throw);
  // Reports success while leaving *out untouched, which lets a test see how the caller treats a
  // hook that claims a model it never stored.
  if (s.load_stores_no_model) return TRANSCRIBE_OK;
  // The unique_ptr owns the model until release() at the end, so each early return and each
  // exception below frees what was built so far.
  auto model = std::make_unique<FakeModel>();
  model->arch = arch_named(ctx->arch);
  model->roles = s.roles;
  model->variant = ctx->variant.empty() ? "fake-default" : ctx->variant;
  model->features = s.features;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = s.max_timestamp_kind;
  model->caps.supports_translate = s.supports_translate;
  model->caps.supports_streaming = s.supports_streaming;
  model->caps.max_audio_ms = 30000;
  const gguf_context* g = ctx->gguf.get();
  if (auto st = transcribe::kv_opt_i32(g, "fake.max_timestamp_kind", "fake", s.max_timestamp_kind,
                                       model->caps.max_timestamp_kind))
    return st;
  if (auto st = transcribe::read_capability_kvs(g, &model->caps)) return st;
  if (auto st = transcribe::read_language_kvs(g, model.get())) return st;
  // gguf_find_key gives a negative id for an absent key, so a file without a tokenizer leaves tok
  // null and is still accepted.
  if (gguf_find_key(g, "tokenizer.ggml.model") >= 0) {
    model->tok = std::make_unique<transcribe::Tokenizer>();
    if (auto st = model->tok->load(g)) return st;
  }

  const auto* device = reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device));
  if (auto st = transcribe::select_model_devices(params->backend_request, const_cast<ggml_backend_dev_t>(device),
                                                 "fake", model->devices))
    return st;
  model->primary_backend = model->devices.primary;
  model->backend_name = ggml_backend_name(model->devices.primary);

  if (s.place_weights) {
    const int64_t n = gguf_get_n_tensors(g);
    // The context holds tensor descriptions only (no_alloc is true), so its size is a count of
    // overheads: 10 tensors in the file and 2 extra ones reserve 10 + 8 + 2 = 20.
    ggml_init_params wp{ggml_tensor_overhead() * static_cast<size_t>(n + 8 + static_cast<int64_t>(s.extra_tensors.size())),
                        nullptr, true};
    model->weights = ggml_init(wp);
    if (model->weights == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    for (int64_t i = 0; i < n; ++i) {
      const char* name = gguf_get_tensor_name(g, i);
      const int64_t* ne = gguf_get_tensor_ne(g, i);
      ggml_type type = gguf_get_tensor_type(g, i);
      // Only the type is replaced; name and extents still come from the file, so the in-memory
      // tensor can differ in type from the stored one.
      if (auto it = s.memory_types.find(name); it != s.memory_types.end()) type = it->second;
      ggml_tensor* t = ggml_new_tensor(model->weights, type, GGML_MAX_DIMS, ne);
      ggml_set_name(t, name);
      model->tensors[name] = t;
    }
    for (const FakeTensorSpec& extra : s.extra_tensors) {
      ggml_tensor* t = ggml_new_tensor(model->weights, extra.type, static_cast<int>(extra.ne.size()), extra.ne.data());
      ggml_set_name(t, extra.name.c_str());
      model->tensors[extra.name] = t;
    }
    // All tensors must be declared in the context before this call, including the extra ones.
    if (auto st = transcribe::load_weights(*ctx, g, model->weights, model->devices, params, "fake", model->storage))
      return st;
    if (!s.promote_f16.empty()) {
      std::vector<std::pair<ggml_tensor**, ggml_tensor*>> pairs;
      // Each pair holds the address of the map's slot and the tensor now in it. Map nodes do not
      // move, so the addresses stay good while further names are looked up. A name that is not in
      // the map would add a null entry.
      for (const std::string& name : s.promote_f16) pairs.emplace_back(&model->tensors[name], model->tensors[name]);
      if (auto st = transcribe::promote_conv_pw_f16(model->devices, pairs, "fake", &model->promoted_ctx,
                                                    &model->promoted_buffer))
        return st;
    }
    // Throws once the weights are in place, so unwinding has to run the model's destructor with
    // its storage filled.
    throw_as(s.load_throw_after_weights);
  }
  // The scripted failure comes after all other work, so a complete model is destroyed and *out
  // stays unset.
  if (s.load_status != TRANSCRIBE_OK) return s.load_status;
  model->metadata["fake.stored_by_hook"] = "yes";
  model->load_us = 1500;
  *out = model.release();
  return TRANSCRIBE_OK;
}

// The session is handed out even when init_status is an error, so the caller receives both and has
// to deal with the session it was given.
transcribe_status fake_init_context(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
  FakeScript& s = fake_script();
  ++s.inits;
  auto session = std::make_unique<FakeSession>();
  session->model = model;
  session->n_threads = params->n_threads;
  session->kv_type = params->kv_type;
  // n_ctx is read only when the size declared by the caller is at least 20 bytes; with a smaller
  // struct the session keeps its own default.
  if (params->struct_size >= 20) session->n_ctx = params->n_ctx;
  if (s.init_creates_sched) make_compute_state(*session);
  *out = session.release();
  return s.init_status;
}

transcribe_status fake_run(transcribe_session* session, const float*, int32_t n_samples,
                           const transcribe_run_params* params) {
  FakeScript& s = fake_script();
  ++s.runs;
  // This copies the struct but not the texts it points to. Vocabulary, prompt and prefix state are
  // therefore recorded separately, to be checked after the caller's memory is gone.
  s.last_params = *params;
  s.last_n_samples = n_samples;
  s.last_vocabulary.clear();
  for (int32_t i = 0; i < params->n_vocabulary; ++i) s.last_vocabulary.emplace_back(params->vocabulary[i]);
  // The flag tells a null prompt from an empty one, since both are stored as an empty string.
  s.last_prompt_null = params->prompt == nullptr;
  s.last_prompt = params->prompt != nullptr ? params->prompt : "";
  s.last_prefix_null = params->prefix == nullptr;
  // Made before the scripted throw, so a failing run can leave a scheduler and graph context
  // behind in the session.
  if (s.run_creates_sched) make_compute_state(*session);
  throw_as(s.run_throw);

  session->text = s.text;
  session->raw_text = "<raw>" + s.text;
  session->language = params->language != nullptr ? params->language : "en";
  session->timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  int64_t t = 0;
  int32_t token = 0;
  // Each scripted text becomes one segment, one word and one token of 500 ms. The default two
  // texts give 0 to 500 and 500 to 1000 ms, with token ids 100 and 101 and speakers 0 and 1.
  // Records are appended, so the stored indices match positions only if the lists were empty on
  // entry.
  for (size_t i = 0; i < s.segments.size(); ++i) {
    transcribe::ResultSegment seg;
    seg.text = s.segments[i];
    seg.t0_ms = t;
    seg.t1_ms = t += 500;
    seg.first_word = static_cast<int32_t>(i);
    seg.n_words = 1;
    seg.first_token = token;
    seg.n_tokens = 1;
    seg.speaker_id = static_cast<int32_t>(i % 2);
    session->segments.push_back(seg);
    transcribe::ResultWord word{s.segments[i], seg.t0_ms, seg.t1_ms, static_cast<int32_t>(i), token, 1};
    session->words.push_back(word);
    transcribe::ResultToken tok{100 + token, s.segments[i], 0.5f, seg.t0_ms, seg.t1_ms, static_cast<int32_t>(i),
                                static_cast<int32_t>(i)};
    session->tokens.push_back(tok);
    ++token;
  }
  // One speaker record spans the whole result; with no scripted segments t is still 0 and the
  // record has no length.
  session->speaker_segments.push_back({0, t, 1, 0.75f});
  session->mel_us = 2000;
  session->encode_us = 3000;
  session->decode_us = 4000;
  // Set whatever the scripted status is, so a result reported as truncated or repetitive still
  // comes with its text.
  session->valid = 1;
  if (s.run_status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) session->truncated = 1;
  if (s.run_status == TRANSCRIBE_ERR_OUTPUT_REPETITION) session->repetition = 1;
  return s.run_status;
}

transcribe_status fake_check_run(transcribe_session*, const transcribe_run_params*) {
  ++fake_script().check_runs;
  return fake_script().check_run_status;
}

// Kind 1 looks in the stream tags and kind 0 in the run tags. Other kinds are refused even if the
// tag is listed.
bool fake_supports_ext(const transcribe_model*, int32_t kind, uint32_t tag) {
  const auto& tags = kind == 1 ? fake_script().accepted_stream_tags : fake_script().accepted_tags;
  return (kind == 0 || kind == 1) && std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Clips go through the ordinary run hook one at a time, so a batch raises batch_runs once and runs
// once for each clip that is run. The observed fields then describe the last of them.
transcribe_status fake_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                 int32_t count, const transcribe_run_params* params) {
  ++fake_script().batch_runs;
  return session->run_batch_serial(pcm, n_samples, count, [&](const float* samples, int n) {
    return fake_run(session, samples, n, params);
  });
}

transcribe_status fake_stream_check(transcribe_session*, const transcribe_run_params*, const transcribe_stream_params*) {
  ++fake_script().stream_checks;
  return fake_script().stream_check_status;
}

// Makes null visible and distinct from an empty text, and avoids building a string from a null
// pointer.
std::string text_of(const char* s) { return s != nullptr ? s : "(null)"; }

transcribe_status fake_begin_stream(transcribe_session*, const transcribe_run_params* params,
                                    const transcribe_stream_params* stream) {
  FakeScript& s = fake_script();
  ++s.begins;
  // The copied struct still points at the texts it was given, and each feed reads them through it
  // again. The separate string copies preserve what they said at this moment.
  s.begin_params = *params;
  s.begin_stream = *stream;
  s.begin_language = text_of(params->language);
  s.begin_target_language = text_of(params->target_language);
  s.begin_prompt = text_of(params->prompt);
  s.begin_vocabulary.clear();
  for (int32_t i = 0; i < params->n_vocabulary; ++i) s.begin_vocabulary.emplace_back(params->vocabulary[i]);
  throw_as(s.begin_throw);
  return s.begin_status;
}

// Plays one scripted step into the session and the caller's update.
transcribe_status play_step(transcribe_session* session, const FakeStreamStep& step, transcribe_stream_update* update) {
  // Throws before anything is touched, so the session and the update stay as they were.
  throw_as(step.throws);
  if (!step.keep_result) {
    session->text = step.text;
    session->valid = step.valid;
    session->tokens.clear();
    for (const std::string& t : step.tokens) {
      transcribe::ResultToken tok;
      tok.text = t;
      session->tokens.push_back(tok);
    }
    // Only the number of words and segments matters here, so the records are default ones. The
    // counts must not be negative, as the cast would turn them into huge sizes.
    session->words.assign(static_cast<size_t>(step.n_words), transcribe::ResultWord{});
    session->segments.assign(static_cast<size_t>(step.n_segments), transcribe::ResultSegment{});
    session->commit_tokens = step.commit_tokens;
    session->final_words = step.final_words;
    session->final_segments = step.final_segments;
  }
  // Independent of keep_result: a step can raise the revision without changing the result. The
  // update is likewise filled even when the step returns an error.
  if (step.bump_revision) ++session->revision;
  if (update != nullptr) {
    update->changed = step.changed;
    update->audio_ms = step.audio_ms;
    update->decoded_ms = step.decoded_ms;
    update->pending_ms = step.pending_ms;
  }
  return step.status;
}

transcribe_status fake_feed_stream(transcribe_session* session, const float*, int32_t, transcribe_stream_update* update) {
  FakeScript& s = fake_script();
  // The counter's old value is the step index, so the first feed plays step 0. Feeds past the last
  // step are still counted and recorded, but leave the session and the update alone.
  const size_t index = static_cast<size_t>(s.feeds++);
  // The begin copy's texts must stay readable for the whole stream.
  const transcribe_run_params& p = s.begin_params;
  std::string seen = text_of(p.language) + "|" + text_of(p.target_language) + "|" + text_of(p.prompt);
  for (int32_t i = 0; i < p.n_vocabulary; ++i) seen += std::string("|") + p.vocabulary[i];
  s.feed_seen.push_back(seen);
  if (index >= s.feed_steps.size()) return TRANSCRIBE_OK;
  return play_step(session, s.feed_steps[index], update);
}

transcribe_status fake_finalize_stream(transcribe_session* session, transcribe_stream_update* update) {
  FakeScript& s = fake_script();
  ++s.finalizes;
  return play_step(session, s.finalize_step, update);
}

// The hook returns nothing, so an exception is its only way to fail; the call is counted first.
void fake_reset_stream(transcribe_session*) {
  FakeScript& s = fake_script();
  ++s.resets;
  throw_as(s.reset_throw);
}

}  // namespace

// Assigning a new script replaces the contents in place, so references to it remain valid.
FakeScript& fake_script() {
  static FakeScript script;
  return script;
}

// The descriptor starts zeroed, so a hook that is not selected stays null. The name is kept as a
// pointer and must live as long as the family.
FakeFamily::FakeFamily(const FakeArchSpec& spec) : arch_{} {
  arch_.name = spec.name;
  if (spec.load) arch_.load = &fake_load;
  if (spec.init_context) arch_.init_context = &fake_init_context;
  if (spec.run) arch_.run = &fake_run;
  if (spec.streams) {
    arch_.begin_stream = &fake_begin_stream;
    arch_.feed_stream = &fake_feed_stream;
    arch_.finalize_stream = &fake_finalize_stream;
  }
  if (spec.stream_check) arch_.stream_check = &fake_stream_check;
  if (spec.reset_stream) arch_.reset_stream = &fake_reset_stream;
  if (spec.run_batch) arch_.run_batch = &fake_run_batch;
  if (spec.supports_ext) arch_.supports_ext = &fake_supports_ext;
  if (spec.check_run) arch_.check_run = &fake_check_run;
  // The address only marks the role as present. It points at a plain int, so nothing may read it
  // as a real table.
  if (spec.diarize_ops) arch_.diarize_ops = reinterpret_cast<const transcribe_diarize_ops*>(&kOpsTable);
  if (spec.langid_ops) arch_.langid_ops = reinterpret_cast<const transcribe_langid_ops*>(&kOpsTable);
  if (spec.vad_ops) arch_.vad_ops = reinterpret_cast<const transcribe_vad_ops*>(&kOpsTable);
  // The own descriptor goes first, ahead of the engine's. Its address stays fixed because the
  // class cannot be copied.
  registry_.push_back(&arch_);
  for (const transcribe_arch* a : transcribe::arch_registry) registry_.push_back(a);
  live_families().push_back(this);
}

FakeFamily::~FakeFamily() { std::erase(live_families(), this); }

transcribe::LoadSeams FakeFamily::seams() { return transcribe::LoadSeams{registry_}; }

transcribe_status FakeFamily::load(const std::string& path, const transcribe_load_params* params,
                                   transcribe_model** out) {
  return transcribe::load_model_file(path.c_str(), params, out, seams());
}

// Also runs for a model whose load stopped halfway, hence the null checks on the contexts. Weight
// storage and the promoted buffer are released before the backends they were allocated on.
FakeModel::~FakeModel() {
  storage.release();
  transcribe::safe_buffer_free(promoted_buffer);
  if (promoted_ctx != nullptr) ggml_free(promoted_ctx);
  transcribe::free_model_backends(devices);
  if (weights != nullptr) ggml_free(weights);
}

void FakeSession::on_release() { ++fake_script().releases; }

// ASSERT_EQ needs a void function and returns only from this one, so the calling test is marked
// failed but continues unless it checks.
void init_cpu_only_backends() {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  ASSERT_EQ(transcribe_init_backends_ex(&params), TRANSCRIBE_OK);
}

// Creates only what is absent, so repeated runs on a session reuse the same scheduler and context.
// Without a model or primary backend the scheduler is skipped, but the context is still made.
void make_compute_state(transcribe::SessionCore& session) {
  if (session.sched == nullptr && session.model != nullptr && session.model->primary_backend != nullptr) {
    ggml_backend_t backend = session.model->primary_backend;
    session.sched = ggml_backend_sched_new(&backend, nullptr, 1, 64, false, false);
  }
  if (session.compute_ctx == nullptr) {
    // Room for 8 tensor descriptions and one graph of default size, with no tensor data.
    ggml_init_params p{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    session.compute_ctx = ggml_init(p);
  }
}

}  // namespace testkit
