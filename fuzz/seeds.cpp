// Writes the seed corpora of the fuzz targets, and their dictionaries, from
// the test kits:  fuzz-seeds FOLDER
// FOLDER/<target>/ gets the seed files, FOLDER/<target>.dict the keys and
// names that the seeds' JSON or GGUF keys hold. Nothing here is committed:
// the build runs it.
//   fuzz-seeds --check FOLDER
// loads every model seed named in FOLDER/<target>.loads (the whole model
// files of the model-load targets) and runs each recognizer once: a seed
// the engine refuses would fuzz nothing past the check that refuses it.
#include "engine/protocol/frame.hpp"
#include "engine/protocol/json.hpp"
#include "history/history_store.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/ecapa_gguf.hpp"
#include "kit/engine/canary_qwen_gguf.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/parakeet_gguf.hpp"
#include "kit/engine/canary_gguf.hpp"
#include "kit/engine/cohere_gguf.hpp"
#include "kit/engine/medasr_gguf.hpp"
#include "kit/engine/gigaam_gguf.hpp"
#include "kit/engine/granite_gguf.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "kit/engine/moonshine_gguf.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
#include "kit/engine/voxtral_gguf.hpp"
#include "kit/engine/sensevoice_gguf.hpp"
#include "kit/engine/moonshine_streaming_gguf.hpp"
#include "kit/engine/silero_gguf.hpp"
#include "kit/engine/silero_legacy_bin.hpp"
#include "kit/engine/sortformer_gguf.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "kit/engine/whisper_legacy_bin.hpp"
#include "kit/update_signer/update_signer.hpp"
#include "lib/command_list.hpp"
#include "lib/base/wire/record.hpp"
#include "models/catalog/catalog.hpp"
#include "policy/policy_state.hpp"
#include "policy/tests/policy_doc.hpp"
#include "settings/store.hpp"
#include "shortcuts/service.hpp"
#include "stats/stats.hpp"
#include "store/history_db.hpp"
#include "transcribe.h"
#include "wire_records.hpp"

#include <gguf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace protocol = vocarin::protocol;

namespace {

// Base folder of the output, which main sets before it builds a Target. Target::add and the Target
// destructor both read it, so a Target must be created after that assignment. The --check path
// takes its folder as a parameter instead.
fs::path root;

// A JSON string literal of the text, bad UTF-8 replaced.
std::string json_literal(std::string_view text) {
  // The replace handler matters because dump by default throws on bytes that are not UTF-8. The
  // result keeps its surrounding quotes, and non-ASCII text stays as raw bytes, which the Target
  // destructor escapes when it writes the dictionary.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One fuzz target's output. Seed files are written at once by add, while the dictionary words and
// the list of loadable models gather in memory and reach the disk in the destructor. Each Target
// therefore lives in a scope that ends once its last seed is added, and root must still exist at
// that moment.
struct Target {
  explicit Target(std::string target) : name(std::move(target)) {}
  // A copy would go on numbering from the same count and overwrite seeds, and its destructor would
  // write the same .dict and .loads files a second time.
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::string name;
  // Number of the next seed file. It rises with each add, so a seed's name depends on the order of
  // the calls.
  int count = 0;
  // Being a set, it drops repeated words and gives the dictionary in sorted order, whatever order
  // the seeds were added in.
  std::set<std::string> words;
  // The seeds that are whole model files, which the engine loads.
  std::vector<std::string> loads;

  // Writes the bytes as the next numbered file and returns the bare file name, not its path. The
  // check joins that name to the target's folder again, which is why add_model can store it as it
  // is.
  std::string add(std::string_view bytes) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    char file[32];
    // Four digits is a minimum width, so names sort in creation order up to seed-9999; the buffer
    // has room for longer numbers too.
    std::snprintf(file, sizeof file, "seed-%04d", count++);
    std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
  void add_model(std::string_view bytes) { loads.push_back(add(bytes)); }
  // Puts a selector byte in front of the payload, for targets whose first input byte picks a case.
  // For example, add(2, "[1, 2") writes the byte 0x02 and then the six characters of the text.
  void add(std::uint8_t first, std::string_view bytes) { add(std::string(1, static_cast<char>(first)) + std::string(bytes)); }

  // Keys and short string values of a JSON text go into the dictionary.
  void words_of_json(std::string_view text) {
    // With exceptions off, text that does not parse comes back as a discarded value and simply
    // adds no words.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) collect(value);
  }
  // Walks the value recursively. Object keys are taken at any length, string values only up to 24
  // bytes; since the limit counts bytes, a Cyrillic text reaches it after 12 letters. Numbers,
  // booleans and nulls add nothing.
  void collect(const nlohmann::json& value) {
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        words.insert(json_literal(key));
        collect(member);
      }
    } else if (value.is_array()) {
      for (const auto& element : value) collect(element);
    } else if (value.is_string() && value.get<std::string>().size() <= 24) {
      words.insert(json_literal(value.get<std::string>()));
    }
  }

  // Writes the files that need the whole run of seeds. The .loads list appears only when add_model
  // was called, and check_model_seeds treats a missing list as an error for the targets it knows.
  // The .dict file is written even when there are no words.
  ~Target() {
    if (!loads.empty()) {
      std::ofstream list(root / (name + ".loads"), std::ios::trunc);
      for (const auto& file : loads) list << file << '\n';
    }
    std::ofstream out(root / (name + ".dict"), std::ios::trunc);
    for (const auto& w : words) {
      out << '"';
      // The byte must be unsigned: as a signed char, 0xD0 would be negative, fail the 0x7F
      // comparison and be written raw.
      for (unsigned char c : w) {
        // A libFuzzer dictionary entry stands between quotes and takes \xNN escapes, so quotes,
        // backslashes, control bytes and non-ASCII bytes are written in hex. A JSON key url,
        // stored with its own quotes, becomes "\x22url\x22" in the file.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
          // Four characters of escape and the terminating null.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out << hex;
        } else {
          out << c;
        }
      }
      out << "\"\n";
    }
  }
};

// A file that cannot be opened gives an empty string, not an error.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// Adds the key and tensor names of a GGUF file to the dictionary. A file the GGUF reader refuses
// adds no words, and the seed itself is unaffected.
void gguf_keys(Target& t, const fs::path& file) {
  // The first field is no_alloc: only the metadata is wanted, so no tensor data is loaded.
  gguf_init_params params{true, nullptr};
  gguf_context* ctx = gguf_init_from_file(file.c_str(), params);
  if (!ctx) return;
  for (int64_t i = 0; i < gguf_get_n_kv(ctx); ++i) t.words.insert(json_literal(gguf_get_key(ctx, i)));
  for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) t.words.insert(json_literal(gguf_get_tensor_name(ctx, i)));
  gguf_free(ctx);
}

// A model file as a seed of `t`, its keys and tensor names in the dictionary.
void model_seed(Target& t, const fs::path& file) {
  t.add_model(file_bytes(file));
  gguf_keys(t, file);
}

// The seed models are written at the smallest widths the families accept
// (one layer where the layout needs no more), so that each is a few
// kilobytes: a mutation then lands in the header, keys and tensor table
// the readers check rather than in weights, and a minimised corpus of them
// stays small enough to commit. Whisper's fixed 51,865-token vocabulary and
// the legacy Silero file's fixed geometry keep those two files large.
void tiny_encoder(testkit::FastConformerFixture& f) {
  f.layers = 1;
  f.d_model = 8;
  f.d_ff = 8;
  f.channels = 2;
}

// Builds each model with a kit fixture, writes it to the scratch folder and reads it back as a
// seed, since gguf_keys needs a file on disk to open. Both Targets end with this function, which
// is when their lists and dictionaries are written.
void model_seeds(const fs::path& scratch) {
  Target gguf("gguf_load");
  // This fixture is used twice: for the GGUF seed just below and, at the end of the function, as
  // the source of the legacy Whisper seed. A change to its sizes alters both.
  testkit::WhisperFixture whisper_fixture = testkit::small_whisper_fixture();
  whisper_fixture.d_model = 4;
  whisper_fixture.n_heads = 1;
  whisper_fixture.ffn_dim = 16;  // 4 d_model, as the legacy format has it
  whisper_fixture.max_target_positions = 16;
  model_seed(gguf, testkit::whisper_gguf(whisper_fixture).write(scratch / "whisper.gguf"));
  const auto geometry = testkit::tiny_silero_geometry();
  const auto silero = testkit::silero_gguf(geometry, testkit::silero_random_weights(geometry, 3));
  model_seed(gguf, silero.write(scratch / "silero.gguf"));
  {
    testkit::EcapaShape s = testkit::tiny_ecapa_shape();
    s.C = 8;
    s.se = 2;
    s.attention = 4;
    s.embedding = 4;
    s.hidden = 4;
    model_seed(gguf, testkit::ecapa_gguf(s).write(scratch / "ecapa.gguf"));
  }
  auto tiny_parakeet = [](testkit::ParakeetFixture& f) {
    tiny_encoder(f.enc);
    f.vocab = 6;
    f.predictor_hidden = 4;
    f.joint_hidden = 4;
    f.vad_hidden = 4;
    f.prompt_hidden = 4;
  };
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    testkit::ParakeetFixture f = testkit::parakeet_fixture(head);
    tiny_parakeet(f);
    // The comparison goes through std::string because head is a plain pointer, and == on two
    // pointers compares addresses. The flag is true for "ctc" alone, so the three files hold both
    // of its values.
    f.vad_head = std::string(head) == "ctc";
    model_seed(gguf, testkit::parakeet_gguf(f).write(scratch / (std::string("parakeet_") + head + ".gguf")));
  }
  for (const bool buffered : {false, true}) {
    testkit::ParakeetFixture f =
        buffered ? testkit::parakeet_buffered_fixture() : testkit::parakeet_cache_aware_fixture();
    tiny_parakeet(f);
    model_seed(gguf, testkit::parakeet_gguf(f).write(scratch / (buffered ? "parakeet_pkbs.gguf" : "parakeet_pkst.gguf")));
  }
  {
    // A cache-aware recognizer that carries a diarizer reading the same
    // front-end keys.
    testkit::ParakeetFixture f = testkit::parakeet_cache_aware_fixture();
    tiny_parakeet(f);
    f.speaker_kernels = f.bg_kernel = true;
    testkit::GgufBuilder b = testkit::parakeet_gguf(f);
    testkit::SortformerFixture d = testkit::sortformer_fixture(4);
    tiny_encoder(d.enc);
    d.tf_d_model = 8;
    d.tf_d_ff = 8;
    // The mel count and the normalisation are copied from the recognizer's fixture, so the two
    // halves of the file keep agreeing if that fixture changes. The frame hop of 1280 is 8 times
    // the hop length of 160; the two numbers have to be changed together.
    d.enc.mels = f.enc.mels;
    d.frame_hop = 1280;
    d.n_fft = 512;
    d.win_length = 400;
    d.hop_length = 160;
    d.normalize = f.normalize;
    // The diarizer's keys and tensors go into the builder that already holds the recognizer's, so
    // one file carries both models.
    testkit::write_sortformer_keys(b, d);
    testkit::write_sortformer_tensors(b, d, "sortformer.");
    b.boolean("stt.parakeet.diarizer.embedded", true);
    model_seed(gguf, b.write(scratch / "parakeet_diarized.gguf"));
  }
  {
    testkit::MoonshineFixture f;
    f.d_model = 8;
    f.enc_ffn = 8;
    f.dec_ffn = 8;
    f.channels = {8, 8, 8};
    f.positions = 16;
    model_seed(gguf, testkit::moonshine_gguf(f).write(scratch / "moonshine.gguf"));
  }
  {
    testkit::VoxtralRealtimeFixture f;
    f.enc_layers = 1;
    f.enc_d_model = 8;
    f.enc_head_dim = 4;
    f.enc_ffn = 8;
    f.mel_bins = 8;
    f.dec_layers = 1;
    f.hidden = 8;
    f.head_dim = 4;
    f.ffn = 8;
    f.ada_hidden = 4;
    model_seed(gguf, testkit::voxtral_realtime_gguf(f).write(scratch / "voxtral_realtime.gguf"));
  }
  {
    testkit::Qwen3AsrFixture f;
    f.enc_layers = 1;
    f.enc_d_model = 8;
    f.enc_ffn = 8;
    f.mel_bins = 8;
    f.downsample_hidden = 2;
    f.dec_layers = 1;
    f.hidden = 8;
    f.ffn = 8;
    model_seed(gguf, testkit::qwen3_asr_gguf(f).write(scratch / "qwen3_asr.gguf"));
  }
  {
    testkit::VoxtralFixture f;
    f.enc_layers = 1;
    f.enc_d_model = 8;
    f.enc_ffn = 8;
    f.mel_bins = 8;
    f.dec_layers = 1;
    f.hidden = 8;
    f.dec_heads = 2;
    f.kv_heads = 1;
    f.head_dim = 4;
    f.ffn = 8;
    model_seed(gguf, testkit::voxtral_gguf(f).write(scratch / "voxtral.gguf"));
  }
  // The parameter is auto because GraniteFixture and GraniteNarFixture are separate types that
  // share these field names. The sizes fit together: 2 heads of width 2 make the hidden width of
  // 4.
  auto tiny_granite_decoder = [](auto& f) {
    f.prj_hidden = 4;
    f.dec_layers = 1;
    f.dec_hidden = 4;
    f.dec_heads = 2;
    f.dec_kv_heads = 1;
    f.dec_head_dim = 2;
    f.dec_ffn = 4;
  };
  for (const bool captures : {false, true}) {
    testkit::GraniteFixture f;
    tiny_granite_decoder(f);
    f.enc_hidden = 4;
    f.enc_head_dim = 2;
    f.ff_mult = 1;
    f.output_dim = 4;
    f.prj_intermediate = 8;
    if (captures) f.cat_hidden_layers = {1, 2};
    // The file with captured layers also has its chat template emptied, while the other keeps the
    // fixture's own, so the pair differs in both respects.
    f.chat_template = captures ? "" : f.chat_template;
    model_seed(gguf, testkit::granite_gguf(f).write(scratch / (captures ? "granite_cat.gguf" : "granite.gguf")));
  }
  {
    testkit::GraniteNarFixture f;
    tiny_granite_decoder(f);
    f.enc_layers = 3;
    f.enc_hidden = 4;
    f.enc_head_dim = 2;
    f.ff_mult = 1;
    f.mlp_ratio = 1;
    model_seed(gguf, testkit::granite_nar_gguf(f).write(scratch / "granite_nar.gguf"));
  }
  for (const bool instruction : {false, true}) {
    testkit::MossFixture f;
    f.enc_layers = 1;
    f.d_model = 8;
    f.enc_ffn = 8;
    f.dec_layers = 1;
    f.hidden = 8;
    f.head_dim = 4;
    f.ffn = 8;
    f.instruction = instruction;
    model_seed(gguf, testkit::moss_gguf(f).write(scratch / (instruction ? "moss_instruction.gguf" : "moss.gguf")));
  }
  {
    testkit::SenseVoiceFixture f;
    f.d_model = 8;
    f.d_ff = 8;
    model_seed(gguf, testkit::sensevoice_gguf(f).write(scratch / "sensevoice.gguf"));
  }
  {
    testkit::FunAsrNanoFixture f;
    f.d_model = 8;
    f.d_ff = 8;
    f.pre_ffn = 8;
    f.block_ffn = 8;
    f.adaptor_d_head = 4;
    f.dec_layers = 1;
    f.hidden = 8;
    f.head_dim = 4;
    f.ffn = 8;
    model_seed(gguf, testkit::funasr_nano_gguf(f).write(scratch / "funasr_nano.gguf"));
  }
  {
    testkit::CanaryQwenFixture f;
    tiny_encoder(f.encoder);
    f.pos_emb_max_len = 64;
    f.dec_layers = 1;
    f.hidden = 8;
    f.head_dim = 4;
    f.ffn = 8;
    model_seed(gguf, testkit::canary_qwen_gguf(f).write(scratch / "canary_qwen.gguf"));
  }
  for (bool proj : {false, true}) {
    testkit::MoonshineStreamingFixture f;
    f.enc_d_model = 8;
    f.enc_head_dim = 4;
    f.enc_layers = 1;
    f.enc_ffn = 8;
    f.windows = {{3, 3}};
    f.d_model = 8;
    f.dec_ffn = 8;
    f.positions = 16;
    f.adapter_proj = proj;
    model_seed(gguf, testkit::moonshine_streaming_gguf(f).write(
                         scratch / (proj ? "moonshine_streaming_proj.gguf" : "moonshine_streaming.gguf")));
  }
  {
    testkit::CohereFixture f;
    tiny_encoder(f.encoder);
    f.pos_emb_max_len = 64;
    f.dec_d = 8;
    f.dec_inner = 8;
    f.max_seq_len = 16;
    f.fillers = 2;
    model_seed(gguf, testkit::cohere_gguf(f).write(scratch / "cohere.gguf"));
  }
  {
    testkit::MedAsrFixture f;
    f.n_layers = 1;
    f.hidden = 8;
    f.intermediate = 8;
    f.sub_channels = 2;
    f.max_pos_emb = 16;
    model_seed(gguf, testkit::medasr_gguf(f).write(scratch / "medasr.gguf"));
  }
  {
    testkit::Granite5CtcFixture f;
    f.hidden = 4;
    f.head_dim = 2;
    f.intermediate = 4;
    model_seed(gguf, testkit::granite5_ctc_gguf(f).write(scratch / "granite5_ctc.gguf"));
  }
  for (testkit::GigaamHead head : {testkit::GigaamHead::kCtc, testkit::GigaamHead::kRnnt}) {
    testkit::GigaamFixture f;
    f.head = head;
    f.layers = 1;
    f.d_model = 8;
    f.d_ff = 8;
    f.pred_hidden = 4;
    f.joint_hidden = 4;
    f.classes = 4;
    const bool ctc = head == testkit::GigaamHead::kCtc;
    model_seed(gguf, testkit::gigaam_gguf(f).write(scratch / (ctc ? "gigaam_ctc.gguf" : "gigaam_rnnt.gguf")));
  }
  // std::pair deduces const char* from each literal, so names of different lengths still give one
  // pair type, which the braced list needs.
  for (const auto& [layout, name] : {std::pair{testkit::CanaryLayout::kCanary, "canary.gguf"},
                                     std::pair{testkit::CanaryLayout::kSingleSp, "canary2_single_sp.gguf"},
                                     std::pair{testkit::CanaryLayout::kPrefixTable, "canary2_prefix_table.gguf"}}) {
    testkit::CanaryFixture f;
    f.layout = layout;
    tiny_encoder(f.encoder);
    f.pos_emb_max_len = 64;
    f.dec_d = 8;
    f.dec_ff = 8;
    f.max_position = 16;
    f.fillers = 2;
    model_seed(gguf, testkit::canary_gguf(f).write(scratch / name));
  }
  {
    testkit::SortformerFixture f = testkit::sortformer_fixture(2);
    tiny_encoder(f.enc);
    f.tf_d_model = 8;
    f.tf_d_ff = 8;
    model_seed(gguf, testkit::sortformer_gguf(f).write(scratch / "sortformer.gguf"));
  }
  // These three go in through add and not add_model, which keeps them out of gguf_load.loads: the
  // check would count a refusal of them as a failure.
  gguf.add(testkit::raw::gguf_unaligned_tensors());
  gguf.add(testkit::raw::gguf_misaligned_tensor());
  gguf.add(testkit::raw::gguf_duplicate_keys("general.architecture", "whisper", "silero_vad"));
  // Quoted by hand to match the other words of this dictionary, which get their quotes from
  // json_literal.
  gguf.words.insert("\"GGUF\"");

  Target legacy("legacy_load");
  // Read whole, then refused at the window check: the format has 30-second
  // windows only, and a file that loads runs a 30-second front end, which
  // takes longer than an input may under the fuzzer's instrumentation.
  legacy.add(testkit::whisper_legacy_bin(testkit::whisper_gguf(whisper_fixture)).bytes());
  // The one entry of legacy_load.loads. Without it that list would not be written, and the check
  // would stop with an error for the missing file.
  legacy.add_model(testkit::silero_legacy_bytes(testkit::silero_random_weights(testkit::standard_silero_geometry(), 5)));
  legacy.add(testkit::raw::legacy_silero_header());
  legacy.words.insert("\"silero-16k\"");
  legacy.words.insert("\"" + testkit::raw::legacy_magic() + "\"");
}

// Gives each protocol message in two forms, as a complete frame and as its bare JSON, so that both
// the framing and the JSON readers have valid input to start from. The frames of one direction are
// also joined into a single seed.
void frame_seeds() {
  Target t("worker_frames");
  protocol::RunOptions options;
  options.language = "ru";
  options.vocabulary = {"Vocarin"};
  protocol::WhisperRunOptions whisper;
  whisper.initial_prompt = "Привет";
  whisper.temperature = 0.2f;
  whisper.seed = 7;
  options.family = protocol::FamilyRunOptions{whisper};
  protocol::Transcript transcript;
  transcript.text = "привет мир";
  transcript.language = "ru";
  transcript.segments.push_back({0, 900, 0, 2, 0, 3, "привет мир", 0});
  transcript.words.push_back({0, 400, 0, 0, 1, "привет"});
  transcript.tokens.push_back({50364, 0.9f, 0, 400, 0, 0, "при"});
  transcript.speaker_segments.push_back({0, 900, 1, 0.5f});
  const std::vector<protocol::Request> requests = {
      protocol::request::Hello{}, protocol::request::Load{"/models/tiny.gguf", protocol::Backend::Cpu, "cpu"},
      protocol::request::Run{options}, protocol::request::StreamBegin{options}, protocol::request::StreamFeed{},
      protocol::request::StreamFinish{}, protocol::request::StreamAbort{}};
  protocol::LoadedInfo info;
  info.arch = "whisper";
  info.capabilities.languages = {"en", "ru"};
  const std::vector<protocol::Response> responses = {
      protocol::response::Hello{}, protocol::response::Loaded{info}, protocol::response::Transcript{transcript},
      protocol::response::StreamOk{}, protocol::response::StreamText{"привет", " мир"},
      protocol::response::StreamFinal{transcript}, protocol::response::Error{"whisper: bad file"}};
  const std::vector<float> samples = {0.0f, 0.5f, -0.25f};
  // Frames laid end to end, so that a reader has to find where one stops and the next begins. It
  // is cleared between the two loops, which keeps requests and responses in separate seeds.
  std::string stream;
  for (const auto& r : requests) {
    auto frame = protocol::encode_request_frame(r, samples);
    // A request that does not encode is left out of both its own seed and the joined stream.
    if (!frame) continue;
    // The braces build a string_view with an explicit length, so zero bytes inside the binary
    // frame are kept.
    t.add({reinterpret_cast<const char*>(frame->data()), frame->size()});
    stream.append(reinterpret_cast<const char*>(frame->data()), frame->size());
    auto json = protocol::write_request(r);
    if (json) {
      t.add(*json);
      t.words_of_json(*json);
    }
  }
  t.add(stream);
  stream.clear();
  for (const auto& r : responses) {
    auto frame = protocol::encode_response_frame(r);
    t.add({reinterpret_cast<const char*>(frame.data()), frame.size()});
    stream.append(reinterpret_cast<const char*>(frame.data()), frame.size());
    const auto json = protocol::write_response(r);
    t.add(json);
    t.words_of_json(json);
  }
  t.add(stream);
  const std::vector<vocarin::ComputeDevice> devices = {{"cpu", "Processor", "cpu", false, 0},
                                                       {"vulkan0", "llvmpipe", "vulkan", true, 2048}};
  t.add(protocol::write_device_list(devices));
  t.words_of_json(protocol::write_device_list(devices));
}

// The array form of a record: its values in key order.
std::string as_array(const std::string& object_text) {
  // The ordered type keeps the keys as they stand in the text; plain nlohmann::json would sort
  // them and shift the positions. With it, {"b":1,"a":2} becomes [1,2] and not [2,1].
  auto value = nlohmann::ordered_json::parse(object_text, nullptr, false);
  // Text that does not parse, or is not an object, is returned unchanged.
  if (!value.is_object()) return object_text;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto& [key, member] : value.items()) array.push_back(member);
  return array.dump();
}

// Expands to one lambda call per type in fuzzkit::WireRecords, in index order. The index is the
// seed's first byte, so reordering that list changes which record an existing seed selects.
template <std::size_t... I>
void record_seeds(Target& t, std::index_sequence<I...>) {
  ([&] {
     using T = std::tuple_element_t<I, fuzzkit::WireRecords>;
     // A value-initialised record, so the seed shows the fields that the writer puts out for an
     // empty one.
     const std::string text = vocarin::wire::write(T{});
     t.add(static_cast<std::uint8_t>(I), text);
     t.add(static_cast<std::uint8_t>(I), as_array(text));
     // Words come from the object form because the array form has lost its keys.
     t.words_of_json(text);
   }(),
   ...);
}

void settings_seeds() {
  const auto defaults = vocarin::settings::Settings::defaults();
  const std::string pretty = vocarin::settings::settings_to_pretty_json(defaults);
  Target settings("settings_file");
  // The settings target takes its first byte modulo 4: 0 injects no fault, 1 fails the read, and 2
  // and 3 fail the rename with EACCES and EEXIST. The same valid text therefore meets all four
  // cases.
  for (std::uint8_t fault = 0; fault < 4; ++fault) settings.add(fault, pretty);
  settings.add(0, as_array(pretty));
  // Starts with the UTF-8 byte order mark.
  settings.add(0, "\xEF\xBB\xBF{\"schema_version\": 99}");
  // Cut-off JSON together with fault 2, so a text that cannot be parsed meets a rename that is
  // refused.
  settings.add(2, "[1, 2");
  // The two custom words are equal once white space is trimmed, which gives both the trimming and
  // the duplicate handling of normalisation something to do.
  settings.add(0, "{\"selected_language\": \"ru\", \"history_limit\": 100000, \"custom_words\": [\"  a \", \"a\"]}");
  settings.words_of_json(pretty);

  Target records("wire_records");
  record_seeds(records, std::make_index_sequence<std::tuple_size_v<fuzzkit::WireRecords>>{});

  Target commands("command_args");
  vocarin::wire::TypeRegistry registry;
  const auto list = vocarin::commands::command_list(registry);
  // The position in the command list is the seed's first byte, so the seeds depend on the order of
  // that list.
  for (std::size_t i = 0; i < list.size(); ++i) {
    nlohmann::json args = nlohmann::json::object();
    for (const auto& [key, shape] : list[i].arguments) {
      // The value is picked by the argument's name: 1 for "id", true for "pinned" and the string
      // "tiny" for the rest.
      args[key] = key == "id" ? nlohmann::json(1) : key == "pinned" ? nlohmann::json(true) : nlohmann::json("tiny");
      commands.words.insert(json_literal(key));
    }
    if (list[i].name == "update_setting") {
      const nlohmann::json values = vocarin::settings::settings_to_json_value(defaults);
      for (const auto& [key, value] : values.items()) {
        // The setting's value travels as JSON text inside a string, hence the inner dump: a value
        // of true is sent as "valueJson":"true". One seed per setting gives each key a value of
        // its own type.
        commands.add(static_cast<std::uint8_t>(i), nlohmann::json{{"key", key}, {"valueJson", value.dump()}}.dump());
        commands.words.insert(json_literal(key));
      }
    }
    commands.add(static_cast<std::uint8_t>(i), args.dump());
  }
}

void update_manifest_seeds() {
  Target t("update_manifest");
  // The two manifests cover the two layouts: a table of platforms with a link for each, and a
  // single link at the top level. They also differ in naming the release by "version" or by
  // "name".
  const std::string per_platform = R"({"version":"v1.4.0","notes":"Что нового","pub_date":"2026-03-01T12:00:00.5+02:00",)"
                                   R"("platforms":{"windows-x86_64-nsis":{"url":"https://u/a.exe","signature":"c2ln"},)"
                                   R"("linux-x86_64":{"url":"https://u/a","signature":"c2ln"}}})";
  const std::string everywhere = R"({"name":"2.0.0-beta.1+b7","url":"https://u/a","signature":"c2ln"})";
  for (const auto& s : {per_platform, everywhere}) {
    t.add(s);
    t.words_of_json(s);
  }
  // The date has the right shape but names 30 February, which no calendar has.
  t.add(R"({"version":"1.0.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})");
  // This and the next seed are bare dates without any JSON. The next one uses a lower-case t,
  // second 60 and the offset -23:59, forms at the edge of what RFC 3339 allows.
  t.add("2026-01-01T00:00:00Z");
  t.add("1999-12-31t23:59:60.123456-23:59");
}

void update_policy_seeds() {
  Target t("update_policy");
  const vocarin::testing::UpdateSigner signer;
  const std::string doc = vocarin::testing::PolicyDoc().json();
  const std::string windows = vocarin::testing::PolicyDoc().text("platform", "windows").json();
  for (const auto& d : {doc, windows}) {
    t.add(d);
    t.words_of_json(d);
    vocarin::policy::Saved saved{d, signer.sign(d), 1767225600};
    t.add(vocarin::policy::write_saved(saved));
    // Document and signature joined by one zero byte. It is built as std::string(1, '\0') because
    // appending the literal "\0" would add nothing.
    t.add(d + std::string(1, '\0') + signer.sign(d));
  }
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
  t.add(vocarin::testing::PolicyDoc().set("schema_version", "4294967296").json());
  t.add(vocarin::testing::PolicyDoc().drop("artifact_url").add("artifact_url", "\"http://u/a\"").json());
}

void history_seeds(const fs::path& scratch) {
  Target t("history_db");
  const fs::path path = scratch / "history" / "vocarin.db";
  {
    // The handle lives in this inner block, so it is gone before the file is read back. Read while
    // the database is still open, the file could lack records that have not reached it yet.
    auto db = vocarin::store::open_history_db_at_setup(path);
    if (!db) {
      std::fprintf(stderr, "history seed: %s\n", db.error().c_str());
      // Ends the whole program with 1, so that a build step fails here instead of going on without
      // the database seed.
      std::exit(1);
    }
    vocarin::history::RetentionRule rule{50, vocarin::settings::HistoryRetention::preserve_limit};
    for (const char* text : {"первая запись", "second entry", "третья"}) {
      vocarin::history::NewHistoryEntry entry;
      entry.text = text;
      entry.audio_seconds = 2.0f;
      (void)vocarin::history::record_dictation(*db, entry, rule, 0.1f);
    }
  }
  t.add(file_bytes(path));
  // SQLite takes a file of zero bytes as an empty database, so this is a case of its own.
  t.add("");
  // Fifteen characters: the SQLite header string is these and a zero byte, so the seed stops one
  // byte short of it.
  t.add("SQLite format 3");
}

// The last error the engine logged, for the check's report.
std::string last_error;

// Loads every seed that <target>.loads names, as the model-load targets
// do, and opens a session on it; 1 when one is refused.
int check_model_seeds(const fs::path& folder) {
  // A lambda without captures is needed for a plain function pointer, so the text goes through the
  // global last_error. It is copied there, and a later error replaces an earlier one.
  transcribe_log_set(
      [](int level, const char* text, void*) {
        if (level == TRANSCRIBE_LOG_ERROR) last_error = text;
      },
      nullptr);
  transcribe_init_backends_params backends;
  transcribe_init_backends_params_init(&backends);
  backends.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  if (transcribe_init_backends_ex(&backends) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "fuzz-seeds: the CPU backend does not register\n");
    return 1;
  }
  int refused = 0, checked = 0;
  for (const char* target : {"gguf_load", "legacy_load"}) {
    std::ifstream list(folder / (std::string(target) + ".loads"));
    if (!list) {
      std::fprintf(stderr, "fuzz-seeds: no %s.loads in %s\n", target, folder.c_str());
      return 1;
    }
    for (std::string name; std::getline(list, name);) {
      const fs::path file = folder / target / name;
      // Without this, a seed refused without a logged error would be reported with the message of
      // the seed before it.
      last_error.clear();
      transcribe_load_params load;
      transcribe_load_params_init(&load);
      load.backend_request = TRANSCRIBE_BACKEND_CPU;
      transcribe_model* model = nullptr;
      transcribe_status status = transcribe_model_load_file(file.c_str(), &load, &model);
      // Names the last stage that was tried, for the report. It moves on to "session" and "run"
      // only as those calls are made.
      const char* step = "load";
      if (status == TRANSCRIBE_OK) {
        transcribe_session_params params;
        transcribe_session_params_init(&params);
        params.n_threads = 1;
        transcribe_session* session = nullptr;
        status = transcribe_session_init(model, &params, &session);
        // Voice-activity, language and speaker models serve no session.
        if (status == TRANSCRIBE_ERR_ROLE_NOT_SERVED) status = TRANSCRIBE_OK;
        step = "session";
        // A model whose role has no session skips the run and counts as loading.
        if (session != nullptr) {
          // 0.1 s of silence, as the targets run: random weights may stop
          // on a truncated or repeating output, but nothing refuses the run.
          const std::vector<float> silence(1600, 0.0f);
          status = transcribe_run(session, silence.data(), static_cast<int32_t>(silence.size()), nullptr);
          if (status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || status == TRANSCRIBE_ERR_OUTPUT_REPETITION)
            status = TRANSCRIBE_OK;
          step = "run";
          // The session is freed before the model it was opened on.
          transcribe_session_free(session);
        }
        transcribe_model_free(model);
      }
      std::error_code ec;
      // The overload with an error code does not throw; on failure the size is printed as 0.
      const auto size = fs::file_size(file, ec);
      std::printf("%s/%s %8llu bytes: %s\n", target, name.c_str(), static_cast<unsigned long long>(ec ? 0 : size),
                  status == TRANSCRIBE_OK ? "loads" : "REFUSED");
      if (status != TRANSCRIBE_OK) {
        std::printf("  %s status %d: %s\n", step, static_cast<int>(status), last_error.c_str());
        ++refused;
      }
      ++checked;
    }
  }
  std::printf("%d model seeds, %d refused\n", checked, refused);
  // At least one seed must have been checked, so empty lists fail instead of passing unnoticed.
  return refused == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--check") return check_model_seeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz-seeds FOLDER | fuzz-seeds --check FOLDER\n");
    return 2;
  }
  root = argv[1];
  // Deletes everything in the given folder, whoever put it there, so FOLDER must be one that is
  // kept for this output. Starting empty also means that no seed of an earlier run stays behind.
  fs::remove_all(root);
  fs::create_directories(root);
  // Lies inside the output folder while the seeds are built and is removed at the end, so only the
  // corpora, dictionaries and lists remain.
  const fs::path scratch = root / ".scratch";
  fs::create_directories(scratch);

  update_manifest_seeds();
  update_policy_seeds();
  model_seeds(scratch);
  frame_seeds();
  settings_seeds();
  history_seeds(scratch);
  {
    // Every key once, with sided and paired modifiers, and the defaults.
    Target t("hotkey_text");
    // The loop casts its counter to Key, which relies on the key values running from 0 to
    // KEY_COUNT - 1 without gaps.
    for (std::size_t k = 0; k < tolvo_keys::KEY_COUNT; ++k) {
      const tolvo_keys::Hotkey hotkey{{tolvo_keys::Modifiers::CTRL_LEFT | tolvo_keys::Modifiers::SHIFT},
                                      static_cast<tolvo_keys::Key>(k)};
      t.add(tolvo_keys::format_hotkey(hotkey));
    }
    // Adds spellings the formatter loop does not aim at: surrounding spaces, lower case, two plain
    // keys, a modifier with no key after it and an empty text.
    for (const char* text : {"F9", " Escape ", "ctrl+alt+z", "alt+F4", "fn+a", "a+b", "ctrl+", ""}) t.add(text);
  }
  {
    Target catalog("catalog");
    catalog.add(vocarin::models::builtin_catalog_text());
    catalog.words_of_json(vocarin::models::builtin_catalog_text());
  }
  {
    // Status, start offset, expected size, header lines.
    Target t("download_head");
    auto head = [](std::uint16_t status, std::uint64_t start, std::uint64_t expected, std::string_view lines) {
      // Fields are copied to offsets 0, 2 and 10 in the machine's byte order, 2 + 8 + 8 = 18
      // bytes. A struct would not do, since padding would move the first 64-bit field away from
      // offset 2.
      std::string bytes(18, '\0');
      std::memcpy(bytes.data(), &status, 2);
      std::memcpy(bytes.data() + 2, &start, 8);
      std::memcpy(bytes.data() + 10, &expected, 8);
      return bytes + std::string(lines);
    };
    // A consistent resume: bytes 100 to 199 are 100 bytes, as the length says, and they start
    // where the download left off. The next seed starts at 0 instead of 100, and the one after
    // answers 200 with the whole file although a start offset was given.
    t.add(head(206, 100, 200, "Content-Range: bytes 100-199/200\nContent-Length: 100"));
    t.add(head(206, 100, 200, "Content-Range: bytes 0-199/200"));
    t.add(head(200, 100, 200, "Content-Length: 200"));
    // Carries both a chunked encoding and a length, and the length of 5 disagrees with the
    // expected 200.
    t.add(head(200, 0, 200, "Transfer-Encoding: chunked\nContent-Length: 5"));
    t.add(head(416, 100, 200, "Content-Range: bytes */200"));
    t.add(head(404, 0, 200, ""));
    t.add(head(206, 7, 10, "Content-Range:\t bytes +7-9/10 "));
    // Inserted as they are, without JSON quotes, because they are pieces of header lines. The last
    // two are the UTF-8 forms of the no-break space and the ideographic space, white space outside
    // ASCII.
    for (const char* word : {"Content-Range: ", "Content-Length: ", "Transfer-Encoding: ", "bytes ", "*/", "\xc2\xa0",
                             "\xe3\x80\x80"})
      t.words.insert(word);
  }
  {
    Target t("tokenizer");
    // Even selector bytes 0, 2, 4 and 6 go with text here; the odd ones go with token ids below.
    for (std::uint8_t op = 0; op < 8; op += 2) {
      t.add(op, "Hello world");
      t.add(op, "Привет, мир! 12 <|endoftext|>");
      // Seven bytes: 0xC3 followed by a character that cannot continue it, a space, and then a
      // valid four-byte emoji, so a decoder has to recover after the bad byte.
      t.add(op, std::string_view("\xC3\x28 \xF0\x9F\x98\x80", 7));
    }
    // Besides ordinary ids it holds the edges: -1, 51865, which is one past the last id of a
    // 51,865-token vocabulary, and the largest 32-bit signed value.
    const std::int32_t ids[] = {50258, 50259, 50359, 50364, 1, 2, 50257, -1, 51865, 0x7FFFFFFF};
    for (std::uint8_t op = 1; op < 8; op += 2) t.add(op, {reinterpret_cast<const char*>(ids), sizeof ids});
  }
  {
    // Reader byte, then the owner's bytes: a TARGETS list, INCR chunks
    // ([length][type][bytes]), Latin-1 and UTF-8 texts.
    Target t("clipboard_data");
    // The type is unsigned long because Xlib hands out atoms, and 32-bit property data in general,
    // in that type, which is 8 bytes wide on 64-bit Linux.
    const unsigned long atoms[] = {3, 1, 2, 4, 5, 7, 8};
    t.add(0, {reinterpret_cast<const char*>(atoms), sizeof atoms});
    // The length is explicit because the text contains a zero byte. It counts 2 + 5 for "Hello", 2
    // + 6 for " world" and 2 for a final chunk of length 0, which is how an INCR transfer ends: 17
    // in all. The next seed has that empty chunk at the very start.
    t.add(1, std::string("\x05\x1fHello\x06\x1f world\x00\x1f", 17));
    t.add(1, std::string("\x00\x2a", 2));
    t.add(2, "caf\xe9 \xff na\xefve");
    t.add(3, "Привет, мир! \xF0\x9F\x98\x80");
    // Four kinds of malformed UTF-8: a lead byte without its continuation, an encoded surrogate, a
    // code point above U+10FFFF and a sequence cut short. It is an array so that sizeof gives the
    // length, less one for the terminating null.
    static constexpr char bad[] = "\xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 \xE0\x80";
    t.add(3, std::string_view(bad, sizeof bad - 1));
  }
  fs::remove_all(scratch);
  return 0;
}
