// Legacy Whisper model files. The file is outside input: every count,
// length and dimension is checked before it sizes anything, payload sizes
// are computed overflow-checked, and the tensor list is bounded by what a
// model of the header's geometry can hold.
#include "arch/whisper/legacy.hpp"

#include "checked_math.hpp"
#include "family_loading.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"
#include "weight_storage.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <unordered_map>

namespace transcribe {
namespace {

// Turns a legacy .bin into a ready WhisperModel in two passes over the file. The first pass parses
// the header, mel filterbank and vocabulary into a WhisperBinFile and notes the type, shape and
// offset of each tensor while skipping its payload. From that record come the hyperparameters,
// tokenizer, languages and empty ggml tensors under canonical names, with one stream slot per file
// tensor. After the backend buffer exists, the second pass reopens the file and copies the
// payloads through the slots. Tensors must be created before the buffer is allocated, and the
// buffer before data is written.
constexpr const char* kTag = "whisper-bin";
// Compared with a value assembled little-endian, so the file must start with the bytes 6C 6D 67
// 67.
constexpr uint32_t kMagic = 0x67676D6C;
// Equals fe_n_fft / 2 + 1 = 400 / 2 + 1 in the configuration below. The filterbank tensor takes
// its width from that formula, so changing one without the other makes upload_table refuse the
// table.
constexpr int kFilterBins = 201;
// In bytes. It caps the string allocated for a token before the body is read.
constexpr uint32_t kMaxTokenLength = 1024;
constexpr int64_t kMaxElements = int64_t{1} << 48;

// Position is meaning here: entry i belongs to token sot + 1 + i, so "en" is 50259 and "zh" 50260.
// Reordering would attach the wrong language to a token. "yue" at index 99 is reached only with
// n_vocab 51866, which has 100 languages; 51865 has 99. Dropping an entry would still compile but
// leave a null pointer at the end.
constexpr std::array<const char*, 100> kLanguageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Used for n_vocab 51864. The list agrees with the multilingual one up to 93 and then differs (357
// here, 359 there), since the two vocabularies number their tokens differently. Special ids are
// not listed; whisper_legacy_frontend_config appends them.
constexpr int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

constexpr int32_t kSuppressMultilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

// Top-level pairs, then the encoder's and the decoder's per layer.
constexpr std::pair<const char*, const char*> kTopLevel[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight"},
    {"encoder.conv1.weight", "enc.conv.0.weight"},
    {"encoder.conv1.bias", "enc.conv.0.bias"},
    {"encoder.conv2.weight", "enc.conv.1.weight"},
    {"encoder.conv2.bias", "enc.conv.1.bias"},
    {"encoder.ln_post.weight", "enc.final_norm.weight"},
    {"encoder.ln_post.bias", "enc.final_norm.bias"},
    {"decoder.positional_embedding", "dec.pos_emb.weight"},
    {"decoder.token_embedding.weight", "dec.token_embd.weight"},
    {"decoder.ln.weight", "dec.final_norm.weight"},
    {"decoder.ln.bias", "dec.final_norm.bias"},
};

// Each %d takes the layer number, the same one on both sides. There are 15 pairs, the factor used
// in read_tensors' bound and in the context size of whisper_load_legacy_bin, so a new pair must be
// counted there too. The key projection has no bias.
constexpr std::pair<const char*, const char*> kEncoderLayer[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// 24 pairs, matching the decoder factor in the same two size formulas. The self-attention names
// carry no "self" on the legacy side: "attn" maps to "self_attn" and "cross_attn" stays.
constexpr std::pair<const char*, const char*> kDecoderLayer[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// Lets a caller log and return in one statement, with one status for malformed content. The
// arguments go on to a printf-style format, so strings must be passed as c_str().
transcribe_status fail(const char* format, auto... args) {
  transcribe_log(kLogError, format, args...);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Special ids of the three vocabulary sizes.
struct SpecialTokens {
  // special_tokens fills these by position, so the order of the fields must match its two
  // initialisers.
  int32_t eot, sot, translate, transcribe, start_of_lm, startofprev, nospeech, notimestamps, first_timestamp;
};

// The ids are fixed for 51864 and, from translate onwards, counted back from the end for the
// larger sizes, because an added language shifts what follows it. For 51865 translate is 50358 and
// first_timestamp 50364; for 51866 they are 50359 and 50365. The last 1501 ids are the timestamps
// in each of the three sizes.
SpecialTokens special_tokens(int32_t n_vocab) {
  if (n_vocab < 51865) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
  return {50257, 50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1505, n_vocab - 1504, n_vocab - 1503,
          n_vocab - 1502, n_vocab - 1501};
}

// Little-endian reads; a short read is false.
class Reader {
 public:
  // Keeps a reference, so the stream must outlive the reader. Both share one position:
  // read_tensors seeks the stream directly and goes on reading here.
  explicit Reader(std::ifstream& in) : in_(in) {}
  // Records the count even on failure, which lets read_tensors tell a clean end of file from a cut
  // record.
  bool bytes(void* out, size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    last_ = static_cast<size_t>(in_.gcount());
    return last_ == n;
  }
  bool i32(int32_t& v) {
    uint32_t u = 0;
    if (!u32(u)) return false;
    v = static_cast<int32_t>(u);
    return true;
  }
  // Shifting single bytes makes the result independent of the host's byte order: 99 CA 00 00 gives
  // 0x99 + 0xCA * 256 = 153 + 51712 = 51865.
  bool u32(uint32_t& v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    v = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
    return true;
  }
  size_t last() const { return last_; }
  // On a failed stream tellg gives -1, which becomes the largest uint64_t and is then caught by
  // the offset test against the file size.
  uint64_t position() { return static_cast<uint64_t>(static_cast<std::streamoff>(in_.tellg())); }

 private:
  std::ifstream& in_;
  size_t last_ = 0;
};

// Later arithmetic leans on these ranges: with at most 64 layers a side, the tensor bound stays at
// 15 * 64 + 24 * 64 + 75 = 2571. The tests for positive head counts stand before the remainders,
// where short-circuiting prevents a division by zero. For ftype the thousands are ignored, so 2007
// counts as 7 and passes, while 1031 gives 31 and is refused.
bool known_geometry(const WhisperBinFile& f) {
  const int r = f.ftype % 1000;  // the remainder keeps the sign of ftype
  return f.n_audio_layer >= 1 && f.n_audio_layer <= 64 && f.n_text_layer >= 1 && f.n_text_layer <= 64 &&
         (f.n_mels == 80 || f.n_mels == 128) && f.n_vocab >= 51864 && f.n_vocab <= 51866 && f.n_audio_head > 0 &&
         f.n_audio_state > 0 && f.n_audio_state % f.n_audio_head == 0 && f.n_text_head > 0 && f.n_text_state > 0 &&
         f.n_text_state % f.n_text_head == 0 && f.n_audio_state == f.n_text_state && f.n_audio_ctx >= 1 &&
         f.n_audio_ctx <= 4096 && f.n_text_ctx >= 1 && f.n_text_ctx <= 4096 && r >= 0 && r <= 30;
}

// The number is later cast to ggml_type and passed to ggml's size functions, which expect a valid
// type. It therefore has to be checked before payload_bytes runs.
bool known_type(int32_t t) {
  switch (t) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 14: case 15:
    case 30:
      return true;
    default:
      return false;
  }
}

// Payload bytes of a tensor record, or nothing for a count that is no whole
// number of blocks or beyond any model.
std::optional<uint64_t> payload_bytes(int32_t type, const std::array<int64_t, 4>& ne) {
  // Multiplies all four extents, so dimensions the record lacks must hold 1. Once a product
  // overflows, count stays empty for the rest of the loop. As an example, a 384 x 384 tensor in
  // Q4_0 has 147456 elements, which is 4608 blocks of 32; at 18 bytes a block the payload is 82944
  // bytes.
  std::optional<int64_t> count = int64_t{1};
  for (int64_t e : ne) count = count ? checked_mul(*count, e) : std::nullopt;
  const ggml_type t = static_cast<ggml_type>(type);
  const int64_t block = ggml_blck_size(t);
  if (!count || *count > kMaxElements || block <= 0 || *count % block != 0) return std::nullopt;
  const auto bytes = checked_mul(static_cast<uint64_t>(*count / block), static_cast<uint64_t>(ggml_type_size(t)));
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

transcribe_status read_tensors(Reader& r, std::ifstream& in, uint64_t file_size, WhisperBinFile& f) {
  // What the three name tables can bind, plus 64 spare. For 4 encoder and 4 decoder layers this is
  // 60 + 96 + 11 + 64 = 231.
  const size_t bound = static_cast<size_t>(15 * f.n_audio_layer + 24 * f.n_text_layer + 11 + 64);
  for (;;) {
    int32_t n_dims = 0;
    if (!r.i32(n_dims)) {
      // The format holds no tensor count, so the list ends where the file ends. Zero bytes read at
      // end of file is the regular finish; one to three bytes mean a header was cut off.
      if (r.last() == 0 && in.eof()) break;
      return fail("%s: truncated tensor header (after %zu tensors)", kTag, f.tensors.size());
    }
    // Tested after the read above, so a file with exactly bound tensors still reaches its end
    // without an error.
    if (f.tensors.size() >= bound)
      return fail("%s: file declares more tensors than a Whisper model of this geometry holds (%zu)", kTag, bound);
    int32_t name_len = 0;
    int32_t ttype = 0;
    if (!r.i32(name_len) || !r.i32(ttype))
      return fail("%s: truncated tensor header (after %zu tensors)", kTag, f.tensors.size());
    // Must precede the dimension loop, which uses n_dims to index the four-element ne.
    if (n_dims < 1 || n_dims > 4) return fail("%s: tensor n_dims=%d out of range", kTag, n_dims);
    if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", kTag, name_len);
    if (!known_type(ttype)) return fail("%s: unknown ttype %d", kTag, ttype);
    WhisperBinTensor t;
    t.type = ttype;
    t.n_dims = n_dims;
    for (int i = 0; i < n_dims; ++i) {
      int32_t e = 0;
      if (!r.i32(e)) return fail("%s: truncated tensor dims", kTag);
      if (e <= 0) return fail("%s: tensor dim ne[%d]=%d non-positive", kTag, i, e);
      t.ne[static_cast<size_t>(i)] = e;
    }
    t.name.resize(static_cast<size_t>(name_len));
    if (!r.bytes(t.name.data(), t.name.size())) return fail("%s: truncated tensor name", kTag);
    const std::optional<uint64_t> bytes = payload_bytes(ttype, t.ne);
    if (!bytes)
      return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                  kTag, t.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)), static_cast<long long>(t.ne[0]),
                  static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
    t.offset = r.position();
    t.nbytes = *bytes;
    // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
    // overflow in offset + nbytes. With a file of 1000 bytes and an offset of 900, a payload of
    // 200 exceeds the 100 left and is refused.
    if (t.offset > file_size || t.nbytes > file_size - t.offset)
      return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) \xE2\x80\x94 file is truncated",
                  kTag, t.name.c_str(), static_cast<unsigned long long>(t.offset),
                  static_cast<unsigned long long>(t.nbytes));
    // The payload is skipped, not read; whisper_read_legacy_tensor_data fetches it later from the
    // stored offset. When the last payload ends the file, the next header read gets zero bytes and
    // the loop ends.
    in.seekg(static_cast<std::streamoff>(t.offset + t.nbytes));
    f.tensors.push_back(std::move(t));
  }
  if (f.tensors.empty()) return fail("%s: file declares no tensors", kTag);
  return TRANSCRIBE_OK;
}

// Creates the ggml tensor for one file record and queues its payload. The tensor has no memory
// yet, so the slot pairs it with an offset and size for the later copy. A name absent from the
// index is an error, which makes each entry of the mapping tables mandatory.
transcribe_status bind_tensor(const std::unordered_map<std::string, size_t>& index, const WhisperBinFile& file,
                              ggml_context* ctx, const char* legacy, const char* canonical, bool flatten,
                              std::vector<bool>& consumed, std::vector<WhisperBinStreamSlot>& slots) {
  const auto it = index.find(legacy);
  if (it == index.end())
    return fail("%s: missing tensor \"%s\" (canonical \"%s\") \xE2\x80\x94 .bin is incomplete or not a whisper model",
                kTag, legacy, canonical);
  const WhisperBinTensor& t = file.tensors[it->second];
  const ggml_type type = static_cast<ggml_type>(t.type);
  ggml_tensor* made = nullptr;
  // Flattening keeps the element count and so the payload size: a bias stored as 1 x 384 becomes a
  // vector of 384, and its bytes can be copied unchanged.
  if (flatten) {
    made = ggml_new_tensor_1d(ctx, type, t.ne[0] * t.ne[1] * t.ne[2] * t.ne[3]);
  } else {
    made = ggml_new_tensor(ctx, type, t.n_dims, t.ne.data());
  }
  if (made == nullptr) return fail("%s: ggml_new_tensor failed for \"%s\"", kTag, canonical);
  ggml_set_name(made, canonical);
  slots.push_back({made, t.offset, t.nbytes});
  // Tells whisper_bind_legacy_tensors which records were used, so that leftovers can be reported.
  consumed[it->second] = true;
  return TRANSCRIBE_OK;
}

// Encoder depth decides, except at 32 layers, where several models meet. There the decoder depth
// is tested first, since a 4-layer decoder is turbo whatever its mel count; after that 128 mels
// separate large-v3 from large. Other depths get the plain family name.
const char* variant_base(const WhisperBinFile& f) {
  switch (f.n_audio_layer) {
    case 4: return "whisper-tiny";
    case 6: return "whisper-base";
    case 12: return "whisper-small";
    case 24: return "whisper-medium";
    case 32:
      if (f.n_text_layer == 4) return "whisper-large-v3-turbo";
      return f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
    default: return "whisper";
  }
}

// A host table into its front-end tensor, sizes checked.
transcribe_status upload_table(ggml_tensor* t, const std::vector<float>& values, const char* message) {
  // The message must take a string and two size_t values, in the order tag, size at hand, size
  // expected; a null tensor reports 0 as expected. For 80 mels the filterbank has 80 * 201 * 4 =
  // 64320 bytes, and the window has 400 * 4 = 1600.
  const size_t have = values.size() * sizeof(float);
  if (t == nullptr || ggml_nbytes(t) != have) {
    transcribe_log(kLogError, message, kTag, have, t != nullptr ? ggml_nbytes(t) : size_t{0});
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_tensor_set(t, values.data(), 0, have);
  return TRANSCRIBE_OK;
}

}  // namespace

const std::array<const char*, 100>& whisper_legacy_language_codes() { return kLanguageCodes; }

std::vector<float> whisper_periodic_hann(int n) {
  // Periodic means dividing by n rather than n - 1, so the closing zero is left out: n = 4 gives
  // 0, 0.5, 1, 0.5. Zero or a negative n gives an empty vector.
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i)
    w[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
  return w;
}

transcribe_status whisper_read_legacy_bin(const char* path, WhisperBinFile& f) {
  // Clears what an earlier call left. A failure further down still leaves f partly filled, so its
  // contents count only after TRANSCRIBE_OK.
  f = WhisperBinFile{};
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  f.path = path;
  // With an error code this does not throw; on failure it returns the largest value, which would
  // defeat the end-of-file tests. That is why ec is tested together with the stream below.
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  if (!in || ec) return fail("%s: failed to open %s", kTag, path);
  Reader r(in);
  uint32_t magic = 0;
  if (!r.u32(magic)) return fail("%s: short read on magic", kTag);
  if (magic != kMagic)
    return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kTag, magic, kMagic);
  // This is the order of the fields on disk, eleven 32-bit integers in a row; swapping two would
  // read plausible numbers into the wrong places.
  for (int32_t* field : {&f.n_vocab, &f.n_audio_ctx, &f.n_audio_state, &f.n_audio_head, &f.n_audio_layer,
                         &f.n_text_ctx, &f.n_text_state, &f.n_text_head, &f.n_text_layer, &f.n_mels, &f.ftype})
    if (!r.i32(*field)) return fail("%s: short read on hparams", kTag);
  // Has its own status, so a caller can tell a well-formed file of an unsupported shape from a
  // damaged one.
  if (!known_geometry(f)) {
    transcribe_log(kLogError,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                   "n_vocab=%d) \xE2\x80\x94 refusing to load as Whisper",
                   kTag, f.n_audio_layer, f.n_text_layer, f.n_mels, f.n_vocab);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  f.multilingual = f.n_vocab >= 51865;
  // Gives 99 for 51864 and 51865, and 100 for 51866. The multilingual sizes have one extra token
  // before the languages, hence the further 1.
  f.n_languages = f.n_vocab - 51765 - (f.multilingual ? 1 : 0);

  if (!r.i32(f.mel_n_mel) || !r.i32(f.mel_n_fft)) return fail("%s: short read on mel filter dims", kTag);
  // n_mels has already passed as 80 or 128, so this equality also limits the resize below to 128 *
  // 201 = 25728 floats.
  if (f.mel_n_mel != f.n_mels)
    return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, f.mel_n_mel, f.n_mels);
  if (f.mel_n_mel <= 0 || f.mel_n_fft <= 0)
    return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, f.mel_n_mel, f.mel_n_fft);
  if (f.mel_n_fft != kFilterBins)
    return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); refusing to load",
                kTag, f.mel_n_fft);
  f.mel_filters.resize(static_cast<size_t>(f.mel_n_mel) * kFilterBins);
  if (!r.bytes(f.mel_filters.data(), f.mel_filters.size() * sizeof(float)))
    return fail("%s: short read on mel filterbank (%zu floats)", kTag, f.mel_filters.size());

  int32_t n_tokens = 0;
  if (!r.i32(n_tokens)) return fail("%s: short read on vocab count", kTag);
  // The count may be smaller than n_vocab, since whisper_legacy_special_tokens adds the special
  // tokens by id afterwards. The upper limit bounds the reserve below.
  if (n_tokens < 1 || n_tokens > f.n_vocab + 64)
    return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, f.n_vocab);
  f.vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t k = 0; k < n_tokens; ++k) {
    uint32_t length = 0;
    if (!r.u32(length)) return fail("%s: short read on vocab token %d length", kTag, k);
    if (length > kMaxTokenLength) return fail("%s: vocab token %d claims absurd length %u", kTag, k, length);
    std::string token(length, '\0');
    if (!r.bytes(token.data(), length)) return fail("%s: short read on vocab token %d body", kTag, k);
    // A token's id is its position in this list. An empty token (length 0) is therefore kept, or
    // the ids after it would shift.
    f.vocab.push_back(std::move(token));
  }
  return read_tensors(r, in, file_size, f);
}

void whisper_legacy_frontend_config(const WhisperBinFile& f, whisper::WhisperHParams& hp) {
  // Combines the header's sizes with values the file does not carry. The feed-forward width is
  // taken as four times the model width, for example 4 * 384 = 1536, and the audio settings are
  // constants.
  hp = whisper::WhisperHParams{};
  const SpecialTokens s = special_tokens(f.n_vocab);
  hp.enc_n_layers = f.n_audio_layer;
  hp.enc_d_model = f.n_audio_state;
  hp.enc_n_heads = f.n_audio_head;
  hp.enc_ffn_dim = 4 * f.n_audio_state;
  hp.num_mel_bins = f.n_mels;
  hp.max_source_positions = f.n_audio_ctx;
  hp.enc_activation = "gelu";
  hp.dec_n_layers = f.n_text_layer;
  hp.dec_d_model = f.n_text_state;
  hp.dec_n_heads = f.n_text_head;
  hp.dec_ffn_dim = 4 * f.n_text_state;
  hp.max_target_positions = f.n_text_ctx;
  hp.vocab_size = f.n_vocab;
  hp.dec_activation = "gelu";
  // The legacy name tables have no separate output projection, so the token embedding serves for
  // both ends.
  hp.tie_word_embeddings = true;
  hp.scale_embedding = false;
  hp.decoder_start_token_id = s.sot;
  hp.sot_token_id = s.sot;
  hp.no_timestamps_token_id = s.notimestamps;
  // English-only models get -1 for both task tokens, although special_tokens still returns ids for
  // them; those ids go into the suppress list below.
  hp.transcribe_token_id = f.multilingual ? s.transcribe : -1;
  hp.translate_token_id = f.multilingual ? s.translate : -1;
  hp.prev_sot_token_id = s.startofprev;
  if (f.multilingual) hp.suppress_tokens.assign(std::begin(kSuppressMultilingual), std::end(kSuppressMultilingual));
  else hp.suppress_tokens.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
  // These ids depend on the vocabulary size, so they cannot sit in the constant lists. The
  // end-of-text and no-timestamps ids are left out here.
  hp.suppress_tokens.insert(hp.suppress_tokens.end(),
                            {s.sot, s.translate, s.transcribe, s.start_of_lm, s.startofprev, s.nospeech});
  hp.begin_suppress_tokens = {220, s.eot};
  hp.fe_type = "mel";
  hp.fe_num_mels = f.n_mels;
  hp.fe_sample_rate = 16000;
  hp.fe_n_fft = 400;
  hp.fe_win_length = 400;
  hp.fe_hop_length = 160;
  hp.fe_window = "hann_periodic";
  hp.fe_normalize = "whisper_logmel";
  hp.fe_dither = 0.0f;
  hp.fe_pre_emphasis = 0.0f;
  hp.fe_f_min = 0.0f;
  hp.fe_f_max = 8000.0f;
  hp.fe_pad_mode = "reflect";
  hp.fe_center = true;
  hp.fe_mel_norm = "slaney";
  hp.chunk_length = 30;
  // These three agree with the rate and hop above: 30 s * 16000 = 480000 samples, and 480000 / 160
  // = 3000 frames. Change them together.
  hp.n_samples = 480000;
  hp.nb_max_frames = 3000;
  hp.cap_lang_detect = f.multilingual;
  hp.cap_translate = f.multilingual;
  hp.cap_timestamps = true;
}

transcribe_status whisper_legacy_special_tokens(whisper::WhisperModel& model, const WhisperBinFile& f) {
  const SpecialTokens s = special_tokens(f.n_vocab);
  // Copied because f is const and the tokenizer takes the list by move.
  std::vector<std::string> vocab = f.vocab;
  Tokenizer& tok = model.tokenizer_;
  // Has to come before the add_special calls, which extend the tokenizer it sets up.
  if (auto st = tok.init_from_tokens(std::move(vocab), SpecialIds{-1, s.eot, s.eot, -1})) return st;
  tok.add_special("<|endoftext|>", s.eot);
  tok.add_special("<|startoftranscript|>", s.sot);
  tok.add_special("<|startofprev|>", s.startofprev);
  tok.add_special("<|nospeech|>", s.nospeech);
  tok.add_special("<|notimestamps|>", s.notimestamps);
  if (f.multilingual) {
    tok.add_special("<|translate|>", s.translate);
    tok.add_special("<|transcribe|>", s.transcribe);
    // The cap keeps the index inside the code table.
    const int n = std::min(f.n_languages, 100);
    for (int i = 0; i < n; ++i)
      tok.add_special(std::string("<|") + kLanguageCodes[static_cast<size_t>(i)] + "|>", s.sot + 1 + i);
  }
  char text[32];
  // Runs to 1500 inclusive, giving 1501 tokens in steps of 0.02 s. With n_vocab 51865 they go from
  // <|0.00|> at 50364 to <|30.00|> at 51864, the last id of the vocabulary.
  for (int i = 0; i <= 1500; ++i) {
    std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
    tok.add_special(text, s.first_timestamp + i);
  }
  return TRANSCRIBE_OK;
}

void whisper_legacy_languages(whisper::WhisperModel& model, const WhisperBinFile& f) {
  // Sets the family's defaults first; the two flags cleared below for English-only models would be
  // overwritten if the order were reversed.
  whisper_set_base_capabilities(&model);
  if (!f.multilingual) {
    model.caps.supports_language_detect = 0;
    model.caps.supports_translate = 0;
  }
  model.language_names.clear();
  model.language_token_ids.clear();
  if (f.multilingual) {
    const int n = std::min(f.n_languages, 100);
    for (int i = 0; i < n; ++i) {
      model.language_names.emplace_back(kLanguageCodes[static_cast<size_t>(i)]);
      // 50258 is the start-of-transcript id of both multilingual sizes, so these ids equal the
      // ones given to the tokenizer. Names and ids run in parallel here; an English-only model has
      // the name "en" but an empty id list.
      model.language_token_ids.push_back(50258 + 1 + i);
    }
  } else {
    model.language_names.emplace_back("en");
  }
  std::vector<std::string> list = model.language_names;
  model.set_languages(list);
}

transcribe_status whisper_bind_legacy_tensors(const WhisperBinFile& file, const whisper::WhisperHParams& hp,
                                              ggml_context* ctx, std::vector<WhisperBinStreamSlot>& slots) {
  std::unordered_map<std::string, size_t> index;
  // A repeated name is refused, because emplace would keep the first record and the second would
  // go unnoticed.
  for (size_t i = 0; i < file.tensors.size(); ++i)
    if (!index.emplace(file.tensors[i].name, i).second)
      return fail("%s: duplicate tensor \"%s\" in .bin", kTag, file.tensors[i].name.c_str());
  // These two tensors get no stream slot; whisper_load_legacy_bin fills them through upload_table.
  // ggml puts the fastest dimension first, so the 201 bins of one mel band lie next to each other.
  ggml_tensor* filters = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.fe_n_fft / 2 + 1, hp.fe_num_mels);
  ggml_tensor* window = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.fe_n_fft);
  if (filters == nullptr || window == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_set_name(filters, "frontend.mel_filterbank");
  ggml_set_name(window, "frontend.window");

  std::vector<bool> consumed(file.tensors.size(), false);
  for (const auto& [legacy, canonical] : kTopLevel) {
    const bool flatten = std::string_view(legacy) == "encoder.conv1.bias" || std::string_view(legacy) == "encoder.conv2.bias";
    if (auto st = bind_tensor(index, file, ctx, legacy, canonical, flatten, consumed, slots)) return st;
  }
  char legacy[160];
  char canonical[160];
  // Expands one per-layer table for count layers, reusing the two name buffers. That works because
  // bind_tensor looks up the legacy name at once and ggml_set_name copies the canonical one.
  auto layers = [&](std::span<const std::pair<const char*, const char*>> pairs, int count) -> transcribe_status {
    for (int l = 0; l < count; ++l)
      for (const auto& [from, to] : pairs) {
        std::snprintf(legacy, sizeof legacy, from, l);
        std::snprintf(canonical, sizeof canonical, to, l);
        if (auto st = bind_tensor(index, file, ctx, legacy, canonical, false, consumed, slots)) return st;
      }
    return TRANSCRIBE_OK;
  };
  if (auto st = layers(kEncoderLayer, hp.enc_n_layers)) return st;
  if (auto st = layers(kDecoderLayer, hp.dec_n_layers)) return st;
  bool all = true;
  // Goes through the whole list before failing, so the log names each leftover tensor and not just
  // the first.
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    if (consumed[i]) continue;
    all = false;
    transcribe_log(kLogInfo, "%s: unconsumed .bin tensor \"%s\" \xE2\x80\x94 this loader does not yet support it", kTag,
                   file.tensors[i].name.c_str());
  }
  return all ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status whisper_read_legacy_tensor_data(const WhisperBinFile& file,
                                                  const std::vector<WhisperBinStreamSlot>& slots, const char* tag) {
  std::ifstream in(file.path, std::ios::binary);
  if (!in) return fail("%s: failed to reopen %s for tensor data", tag, file.path.c_str());
  std::vector<char> buffer;
  for (const WhisperBinStreamSlot& slot : slots) {
    if (slot.tensor == nullptr) return fail("%s: stream slot has null dst tensor", tag);
    const char* name = ggml_get_name(slot.tensor);
    // The stored size came from the element count, while ggml derives its own from the tensor's
    // shape; they must agree before the bytes are copied.
    if (ggml_nbytes(slot.tensor) != slot.nbytes)
      return fail("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag, name,
                  static_cast<unsigned long long>(slot.nbytes), ggml_nbytes(slot.tensor));
    in.clear();
    in.seekg(static_cast<std::streamoff>(slot.offset));
    if (!in) return fail("%s: seek failed for tensor \"%s\"", tag, name);
    // One buffer serves all slots and grows to the largest payload. It can be reused because
    // ggml_backend_tensor_set has copied the bytes when it returns.
    if (buffer.size() < slot.nbytes) buffer.resize(static_cast<size_t>(slot.nbytes));
    in.read(buffer.data(), static_cast<std::streamsize>(slot.nbytes));
    if (static_cast<uint64_t>(in.gcount()) != slot.nbytes) return fail("%s: short read for tensor \"%s\"", tag, name);
    ggml_backend_tensor_set(slot.tensor, buffer.data(), 0, static_cast<size_t>(slot.nbytes));
  }
  return TRANSCRIBE_OK;
}

transcribe_status whisper_load_legacy_bin(const char* path, const transcribe_load_params* params,
                                          transcribe_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // Started before parsing, so the time covers the whole load.
  const LoadClock clock;
  WhisperBinFile file;
  if (auto st = whisper_read_legacy_bin(path, file)) return st;

  // Owned by the unique_ptr until the release at the end, so an early return destroys the partial
  // model and *out stays null.
  auto model = std::make_unique<whisper::WhisperModel>();
  model->arch = &whisper::kDescriptor;
  model->load_us = 0;
  model->variant = std::string(variant_base(file)) + (file.multilingual ? "" : ".en");
  model->backend_name.clear();
  whisper::WhisperHParams& hp = model->hparams;
  whisper_legacy_frontend_config(file, hp);
  if (auto st = whisper_legacy_special_tokens(*model, file)) return st;
  whisper_legacy_languages(*model, file);
  // The two front-end tables are made here, not read from the file.
  if (auto st = whisper::check_model_bounds(hp, static_cast<int64_t>(file.tensors.size()) + 2, kTag)) return st;

  // Room for the bound tensors, the two front-end tables and a reserve. With 4 and 4 layers that
  // is 96 + 60 + 47 + 64 = 267 slots, of which 156 + 11 + 2 = 169 are used.
  const size_t n_tensors = static_cast<size_t>(24 * hp.dec_n_layers + 15 * hp.enc_n_layers + 47 + 64);
  model->weights_ctx = new_tensor_context(n_tensors, 0, true, nullptr);
  if (model->weights_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<WhisperBinStreamSlot> slots;
  slots.reserve(file.tensors.size());
  if (auto st = whisper_bind_legacy_tensors(file, hp, model->weights_ctx, slots)) return st;
  {
    LoadIndexes indexes;
    indexes.add(model->weights_ctx);
    // Looks up the tensors by canonical name, so it must follow the binding step. It can run
    // before the data is loaded because it needs just the tensor objects.
    if (auto st = whisper::load_weights(model->weights_ctx, hp, model->weights)) return st;
  }

  ggml_backend_dev_t device = reinterpret_cast<ggml_backend_dev_t>(const_cast<transcribe_device*>(params->device));
  if (auto st = select_model_devices(params->backend_request, device, "whisper", model->devices)) return st;
  model->backend_name = ggml_backend_name(model->devices.primary);
  model->primary_backend = model->devices.primary;
  // Gives the tensors their memory. The payload copy and both table uploads write into it and must
  // come later.
  if (auto st = alloc_weight_buffer(model->weights_ctx, model->devices, kTag, model->storage)) return st;
  if (auto st = whisper_read_legacy_tensor_data(file, slots, "whisper")) return st;

  std::vector<float> filterbank = file.mel_filters;
  std::vector<float> window = whisper_periodic_hann(hp.fe_n_fft);
  // Both uploads read the vectors that whisper_frontend_normalize takes over by move below, so
  // they have to come first.
  if (auto st = upload_table(model->weights.mel_filterbank, filterbank,
                             "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)"))
    return st;
  if (auto st = upload_table(model->weights.window, window, "%s: hann window size mismatch (have %zu bytes, expected %zu)"))
    return st;
  if (auto st = whisper_frontend_normalize(hp, std::move(filterbank), std::move(window), model->frontend)) return st;

  clock.finish(*model);
  *out = model.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
