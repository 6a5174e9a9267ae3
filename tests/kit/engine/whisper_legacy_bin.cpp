/*
 * Converts a GGUF builder into an editable LegacyBin and serializes that to the old single-file
 * layout. The conversion copies header numbers, filters, tokens and tensor bytes; after that the
 * LegacyBin no longer depends on the builder. The offset methods recompute positions from the
 * current contents, so they must mirror the write order in bytes(), and offsets taken before an
 * edit may be out of date after it.
 */
#include "kit/engine/whisper_legacy_bin.hpp"

#include <fstream>
#include <stdexcept>

namespace testkit {
namespace {

// Shifting makes the result independent of the host's byte order: the default magic 0x67676D6C is
// written as 6C 6D 67 67.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The bytes of a byte-level (GPT-2) token text.
std::string from_byte_level(const std::string& text) {
  // Printable bytes stand for themselves; the others were moved to 256 + k.
  std::vector<int> moved;
  // Rebuilds the GPT-2 table by collecting the unprintable bytes in ascending order; the position
  // k in this list is what the code point 256 + k encodes.
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    if (!printable) moved.push_back(b);
  }
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    size_t len = 1;
    // Decodes one UTF-8 sequence, taking its length from the lead byte. A sequence cut off by the
    // end of the text is built from the bytes that are there.
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    // A space is entry 32 of the list, so code point 288 turns back into byte 32. Code points
    // below 256 are already the byte itself.
    if (cp >= 256 && cp - 256 < moved.size()) out.push_back(static_cast<char>(moved[cp - 256]));
    else out.push_back(static_cast<char>(cp & 0xFF));
  }
  return out;
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// Tries whole names first, then rewrites the block prefix and one inner part:
// dec.blocks.1.self_attn.q.weight becomes decoder.blocks.1.attn.query.weight. A name outside both
// schemes comes back unchanged.
std::string whisper_legacy_name(const std::string& c) {
  static const std::pair<const char*, const char*> top[] = {
      {"enc.pos_emb.weight", "encoder.positional_embedding"}, {"enc.conv.0.weight", "encoder.conv1.weight"},
      {"enc.conv.0.bias", "encoder.conv1.bias"},             {"enc.conv.1.weight", "encoder.conv2.weight"},
      {"enc.conv.1.bias", "encoder.conv2.bias"},             {"enc.final_norm.weight", "encoder.ln_post.weight"},
      {"enc.final_norm.bias", "encoder.ln_post.bias"},       {"dec.pos_emb.weight", "decoder.positional_embedding"},
      {"dec.token_embd.weight", "decoder.token_embedding.weight"}, {"dec.final_norm.weight", "decoder.ln.weight"},
      {"dec.final_norm.bias", "decoder.ln.bias"}};
  for (const auto& [from, to] : top)
    if (c == from) return to;
  // Block parts, longest first so that "self_attn.q" is not read as "attn.q".
  static const std::pair<const char*, const char*> parts[] = {
      {".norm_attn.", ".attn_ln."},        {".norm_self.", ".attn_ln."},
      {".norm_cross.", ".cross_attn_ln."}, {".norm_ffn.", ".mlp_ln."},
      {".self_attn.q.", ".attn.query."},   {".self_attn.k.", ".attn.key."},
      {".self_attn.v.", ".attn.value."},   {".self_attn.out.", ".attn.out."},
      {".cross_attn.q.", ".cross_attn.query."}, {".cross_attn.k.", ".cross_attn.key."},
      {".cross_attn.v.", ".cross_attn.value."}, {".cross_attn.out.", ".cross_attn.out."},
      {".attn.q.", ".attn.query."},        {".attn.k.", ".attn.key."},
      {".attn.v.", ".attn.value."},        {".attn.out.", ".attn.out."},
      {".ffn.fc1.", ".mlp.0."},            {".ffn.fc2.", ".mlp.2."}};
  std::string s = c;
  // 11 is the length of the prefix being cut, the same for both sides.
  if (s.starts_with("enc.blocks.")) s = "encoder.blocks." + s.substr(11);
  else if (s.starts_with("dec.blocks.")) s = "decoder.blocks." + s.substr(11);
  else return c;
  // Returns after the first match, so a part that was just rewritten is not matched again by a
  // later entry.
  for (const auto& [from, to] : parts)
    if (s.find(from) != std::string::npos) return replace_once(s, from, to);
  return s;
}

LegacyBin whisper_legacy_bin(const GgufBuilder& g) {
  LegacyBin b;
  auto u = [&](const char* key) { return static_cast<int32_t>(g.key_u32(key)); };
  b.header[kBinVocab] = u("stt.whisper.decoder.vocab_size");
  b.header[kBinAudioCtx] = u("stt.whisper.encoder.max_source_positions");
  b.header[kBinAudioState] = u("stt.whisper.encoder.d_model");
  b.header[kBinAudioHead] = u("stt.whisper.encoder.n_heads");
  b.header[kBinAudioLayer] = u("stt.whisper.encoder.n_layers");
  b.header[kBinTextCtx] = u("stt.whisper.decoder.max_target_positions");
  b.header[kBinTextState] = u("stt.whisper.decoder.d_model");
  b.header[kBinTextHead] = u("stt.whisper.decoder.n_heads");
  b.header[kBinTextLayer] = u("stt.whisper.decoder.n_layers");
  b.header[kBinMels] = u("stt.whisper.encoder.num_mel_bins");
  const ggml_type matrix = g.tensor_type("dec.token_embd.weight");
  // The file-wide type is taken from the token embedding alone; a type other than F16 or Q8_0 is
  // recorded as 0.
  b.header[kBinFtype] = matrix == GGML_TYPE_F16 ? 1 : matrix == GGML_TYPE_Q8_0 ? 7 : 0;
  b.mel_n_mel = b.header[kBinMels];
  b.filters = g.stored_values("frontend.mel_filterbank");
  for (const std::string& token : g.key_strings("tokenizer.ggml.tokens")) b.vocab.push_back(from_byte_level(token));
  for (const std::string& name : g.tensor_names()) {
    // The filters already have their own place ahead of the vocabulary, and the window is not
    // carried over.
    if (name.starts_with("frontend.")) continue;
    LegacyBinTensor t;
    t.name = whisper_legacy_name(name);
    t.ttype = static_cast<int32_t>(g.tensor_type(name));
    for (int64_t e : g.extents(name)) t.ne.push_back(static_cast<int32_t>(e));
    // Only the shape gains a leading 1; the element count and therefore the payload stay the same.
    if (name == "enc.conv.0.bias" || name == "enc.conv.1.bias") t.ne = {1, t.ne[0]};
    const std::vector<uint8_t> bytes = g.stored_bytes(name);
    t.payload.assign(bytes.begin(), bytes.end());
    b.tensors.push_back(std::move(t));
  }
  return b;
}

// The fixed parts are the magic, 11 header fields, two mel counts and the token count, 60 bytes in
// all. With 201 x 80 filters, token 0 starts at 60 + 64320 = 64380. A k past the end gives the end
// of the vocabulary, where the tensors begin.
size_t LegacyBin::token_offset(size_t k) const {
  size_t at = 4 + 44 + 8 + filters.size() * 4 + 4;
  for (size_t i = 0; i < k && i < vocab.size(); ++i) at += 4 + vocab[i].size();
  return at;
}

// Each record begins with three 4-byte numbers, hence the 12, followed by the extents, name and
// payload. An i past the end gives the file size.
size_t LegacyBin::tensor_offset(size_t i) const {
  size_t at = token_offset(vocab.size());
  for (size_t k = 0; k < i && k < tensors.size(); ++k)
    at += 12 + 4 * tensors[k].ne.size() + tensors[k].name.size() + tensors[k].payload.size();
  return at;
}

// Unlike tensor_offset, this reads tensors[i], so i must be a valid index.
size_t LegacyBin::payload_offset(size_t i) const {
  return tensor_offset(i) + 12 + 4 * tensors[i].ne.size() + tensors[i].name.size();
}

// The pointer refers into the tensors vector and is valid only until that vector grows or is
// rearranged. An unknown name gives null.
LegacyBinTensor* LegacyBin::find(const std::string& name) {
  for (LegacyBinTensor& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

std::string LegacyBin::bytes() const {
  std::string out = le32(magic);
  for (int32_t v : header) out += le32(static_cast<uint32_t>(v));
  // These counts are written as they stand, apart from header[kBinMels] and from the number of
  // filter values, so a test can make them disagree.
  out += le32(static_cast<uint32_t>(mel_n_mel));
  out += le32(static_cast<uint32_t>(mel_n_fft));
  out.append(reinterpret_cast<const char*>(filters.data()), filters.size() * sizeof(float));
  out += le32(static_cast<uint32_t>(vocab.size()));
  for (const std::string& token : vocab) out += le32(static_cast<uint32_t>(token.size())) + token;
  for (const LegacyBinTensor& t : tensors) {
    out += le32(static_cast<uint32_t>(t.ne.size()));
    out += le32(static_cast<uint32_t>(t.name.size()));
    out += le32(static_cast<uint32_t>(t.ttype));
    for (int32_t e : t.ne) out += le32(static_cast<uint32_t>(e));
    out += t.name;
    out += t.payload;
  }
  return out;
}

std::filesystem::path LegacyBin::write(const std::filesystem::path& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string b = bytes();
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  // A stream that failed to open ignores the write and stays failed, so this check reports that
  // case too.
  if (!f) throw std::runtime_error("LegacyBin: cannot write " + path.string());
  return path;
}

}  // namespace testkit
