/*
 * Loads a vocabulary, either from GGUF metadata or from a plain token list, and converts text to
 * ids and back. Loading sets the kind and model, which decide the path taken later. encode splits
 * text into pieces and hands each to merge_piece, for byte-level and raw-byte vocabularies;
 * encode_sentencepiece has a merge loop of its own for unigram and bpe models. decode reverses the
 * mapping according to the kind. The encoders and look-ups read the tables filled by load or
 * init_from_tokens, so one of these has to succeed first.
 */
#include "tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <queue>
#include <type_traits>

#include "log.hpp"
#include "gguf_readers.hpp"
#include "unicode/unicode.hpp"

namespace transcribe {

namespace {

// Stands for a space in Scored vocabularies: encode_sentencepiece puts it in place of spaces and
// decode turns it back.
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// Returns 0 when the key is absent, 1 when the array was read and 2 when its type does not fit or
// its data is missing. The output vector is replaced only on 1.
template <class T>
int read_typed_array(const gguf_context* ctx, const char* key, gguf_type type, std::vector<T>& out) {
  if (!ctx || !key) return 0;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return 0;
  // Only the element type that matches the output vector can be read.
  constexpr gguf_type element = std::is_same_v<T, float> ? GGUF_TYPE_FLOAT32 : GGUF_TYPE_INT32;
  // The array test has to precede gguf_get_arr_type, which may only be asked about an array key.
  if (type != element || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != type)
    return 2;
  const std::size_t n = gguf_get_arr_n(ctx, id);
  const void* data = n ? gguf_get_arr_data(ctx, id) : nullptr;
  if (n && !data) return 2;
  std::vector<T> copy(n);
  if (n) std::memcpy(copy.data(), data, n * sizeof(T));
  out = std::move(copy);
  return 1;
}

// emplace keeps the first entry, so of two equal tokens the lower id wins.
void fill_token_map(TokenMap& map, const std::vector<std::string>& tokens) {
  map.clear();
  map.reserve(tokens.size() * 2);
  for (std::size_t i = 0; i < tokens.size(); ++i) map.emplace(tokens[i], static_cast<std::int32_t>(i));
}

// Working records of one piece's merge loop.
struct Symbol {
  // Points into the piece being merged, which must outlive the symbols. Neighbouring symbols cover
  // adjacent bytes, so a merge only has to lengthen the left one.
  const char* text;
  std::size_t len;  // 0 once merged away
  // Indexes of the live neighbours in the symbol vector, -1 at either end.
  int prev, next;
};

// A candidate merge as it stood when queued. text and size are a snapshot that merge_piece
// compares with the current symbols to detect an outdated entry.
struct Bigram {
  int left, right;
  std::string text;
  std::int32_t rank;
  std::size_t size;
};

struct BigramAfter {
  // The queue pops the lowest rank first, then the lowest left index.
  bool operator()(const Bigram& a, const Bigram& b) const {
    // std::priority_queue puts the greatest element on top, hence the reversed comparison: rank 3
    // is popped before rank 7, and of two equal ranks the leftmost pair goes first.
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }
};

// ByteLevel starts from whole characters and takes a pair's rank from the merges table. RawBytes
// starts from single bytes and uses the vocabulary id of the joined text as the rank, so lower ids
// merge first.
enum class MergeMode { ByteLevel, RawBytes };

// Merges one piece and appends its ids; 4 after logging when a unit of the
// fallback is missing (ids appended before stay).
transcribe_status merge_piece(std::string_view piece, MergeMode mode, const TokenMap& vocab,
                              const TokenMap& ranks, std::vector<Symbol>& symbols,
                              std::vector<std::int32_t>& out) {
  symbols.clear();
  const char* base = piece.data();
  for (std::size_t i = 0; i < piece.size();) {
    std::size_t len = 1;
    if (mode == MergeMode::ByteLevel)
      len = std::min<std::size_t>(unicode::utf8_len(static_cast<unsigned char>(piece[i])), piece.size() - i);
    const int idx = static_cast<int>(symbols.size());
    symbols.push_back({base + i, len, idx - 1, idx + 1});
    i += len;
  }
  if (symbols.empty()) return TRANSCRIBE_OK;
  // The loop linked each symbol to idx + 1; for the last one that index does not exist.
  symbols.back().next = -1;

  std::priority_queue<Bigram, std::vector<Bigram>, BigramAfter> queue;
  std::string key;
  auto add = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    const Symbol& l = symbols[static_cast<std::size_t>(left)];
    const Symbol& r = symbols[static_cast<std::size_t>(right)];
    key.assign(l.text, l.len);
    // The separator is the one load puts into its keys. It keeps pairs with the same joined text
    // apart, such as "ab" + "c" and "a" + "bc".
    if (mode == MergeMode::ByteLevel) key += '\x1F';
    key.append(r.text, r.len);
    const TokenMap& table = mode == MergeMode::ByteLevel ? ranks : vocab;
    auto it = table.find(key);
    if (it == table.end()) return;
    std::string text(l.text, l.len);
    text.append(r.text, r.len);
    queue.push({left, right, std::move(text), it->second, l.len + r.len});
  };
  for (int i = 1; i < static_cast<int>(symbols.size()); ++i) add(i - 1, i);

  // Entries are not removed from the queue when a merge outdates them, but skipped when popped.
  // With symbols a, b, c the pairs ab and bc are queued; if bc merges first, ab was recorded with
  // size 2 while its halves now measure 3, so it is dropped. The pair a + bc was queued afresh by
  // the merge.
  while (!queue.empty()) {
    Bigram top = queue.top();
    queue.pop();
    Symbol& l = symbols[static_cast<std::size_t>(top.left)];
    Symbol& r = symbols[static_cast<std::size_t>(top.right)];
    // A bigram whose symbols changed since it was queued is stale.
    if (l.len == 0 || r.len == 0 || l.len + r.len != top.size) continue;
    if (std::string_view(l.text, l.len) != std::string_view(top.text).substr(0, l.len) ||
        std::string_view(r.text, r.len) != std::string_view(top.text).substr(l.len))
      continue;
    l.len += r.len;
    // The absorbed symbol stays in the vector with length 0, because erasing it would shift the
    // indexes held by queued bigrams and links.
    r.len = 0;
    l.next = r.next;
    if (l.next != -1) symbols[static_cast<std::size_t>(l.next)].prev = top.left;
    // Only the pairs on either side of the merged symbol have changed; add ignores a side whose
    // index is -1.
    add(l.prev, top.left);
    add(top.left, l.next);
  }

  // Symbol 0 has no left neighbour, so it is never absorbed and always heads the list.
  for (int i = 0; i != -1; i = symbols[static_cast<std::size_t>(i)].next) {
    const Symbol& s = symbols[static_cast<std::size_t>(i)];
    std::string_view text(s.text, s.len);
    if (auto it = vocab.find(text); it != vocab.end()) {
      out.push_back(it->second);
      continue;
    }
    // A merged symbol missing from the vocabulary is spelled out character by character. In
    // RawBytes mode each merge result is a vocabulary entry, so only an unmatched single byte gets
    // here, and it ends in the error below.
    for (std::size_t k = 0; k < text.size();) {
      std::size_t len = 1;
      if (mode == MergeMode::ByteLevel)
        len = std::min<std::size_t>(unicode::utf8_len(static_cast<unsigned char>(text[k])), text.size() - k);
      std::string_view unit = text.substr(k, len);
      auto it = vocab.find(unit);
      if (it == vocab.end()) {
        if (mode == MergeMode::ByteLevel) {
          const std::string shown(unit);
          transcribe_log(kLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                         shown.c_str());
        } else {
          transcribe_log(kLogError, "tokenizer.encode: byte 0x%02X not in vocab",
                         static_cast<unsigned>(static_cast<unsigned char>(unit[0])));
        }
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      out.push_back(it->second);
      k += len;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int kv_get_typed_array(const gguf_context* ctx, const char* key, gguf_type type,
                       std::vector<std::int32_t>& out) {
  return read_typed_array(ctx, key, type, out);
}

int kv_get_typed_array(const gguf_context* ctx, const char* key, gguf_type type,
                       std::vector<float>& out) {
  return read_typed_array(ctx, key, type, out);
}

// Members are overwritten as the keys are read, so after a failure they may hold a mix of old and
// new values; rely on them only after TRANSCRIBE_OK. Specials added earlier are dropped once the
// token list has been read.
transcribe_status Tokenizer::load(const gguf_context* ctx) {
  if (!ctx) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  if (kv_get_str(ctx, "tokenizer.ggml.model", model) != 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (model != "unigram" && model != "bpe" && model != "gpt2" && model != "char")
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  kind = model == "gpt2" ? ByteLevelBpe : model == "char" ? RawBytes : Scored;

  pre.clear();
  switch (kv_get_str(ctx, "tokenizer.ggml.pre", pre)) {
    case 0: pre = "qwen2"; break;
    case 1: break;
    default: return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  if (kv_get_str_array(ctx, "tokenizer.ggml.tokens", tokens) != 1 || tokens.empty())
    return TRANSCRIBE_ERR_GGUF_LOAD;

  special_to_id.clear();
  fill_token_map(token_to_id, tokens);

  switch (kv_get_typed_array(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores)) {
    case 0: scores.clear(); break;
    case 1:
      // Scores and token types are optional, but when present they must run parallel to the
      // tokens: encode_sentencepiece indexes token_types by token id on the strength of this
      // check.
      if (scores.size() != tokens.size()) return TRANSCRIBE_ERR_GGUF_LOAD;
      break;
    default: return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  switch (kv_get_typed_array(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, token_types)) {
    case 0: token_types.clear(); break;
    case 1:
      if (token_types.size() != tokens.size()) return TRANSCRIBE_ERR_GGUF_LOAD;
      break;
    default: return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  merge_ranks.clear();
  std::vector<std::string> merges;
  switch (kv_get_str_array(ctx, "tokenizer.ggml.merges", merges)) {
    case 0: break;
    case 1: {
      merge_ranks.reserve(merges.size() * 2);
      for (std::size_t j = 0; j < merges.size(); ++j) {
        const std::string& line = merges[j];
        // A space in the first byte belongs to the left part.
        const std::size_t sep = line.size() < 2 ? std::string::npos : line.find(' ', 1);
        if (sep == std::string::npos) {
          transcribe_log(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", j,
                         line.c_str());
          return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The line number becomes the rank, so earlier merges take priority: "th e" at j = 5 is
        // stored as "th", 0x1F, "e" with rank 5. A repeated pair keeps its first rank.
        std::string key = line.substr(0, sep);
        key += '\x1F';
        key.append(line, sep + 1);
        merge_ranks.emplace(std::move(key), static_cast<std::int32_t>(j));
      }
      break;
    }
    default: return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  const struct {
    const char* key;
    std::int32_t* id;
  } ids[] = {{"tokenizer.ggml.unknown_token_id", &unknown_id},
             {"tokenizer.ggml.bos_token_id", &bos_id},
             {"tokenizer.ggml.eos_token_id", &eos_id},
             {"tokenizer.ggml.blank_token_id", &blank_id}};
  // Only status 2 stops the load, so a file need not define these ids.
  for (const auto& entry : ids)
    if (kv_get_int(ctx, entry.key, *entry.id) == 2) return TRANSCRIBE_ERR_GGUF_LOAD;
  return TRANSCRIBE_OK;
}

// Builds a RawBytes tokenizer and clears what an earlier load left behind. An empty list is
// refused before any member changes.
transcribe_status Tokenizer::init_from_tokens(std::vector<std::string>&& list, SpecialIds ids) {
  if (list.empty()) {
    // Swapping with a temporary releases the caller's storage as well, which clear() would not do.
    std::vector<std::string>().swap(list);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  tokens = std::move(list);
  fill_token_map(token_to_id, tokens);
  kind = RawBytes;
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merge_ranks.clear();
  special_to_id.clear();
  unknown_id = ids.unknown;
  bos_id = ids.bos;
  eos_id = ids.eos;
  blank_id = ids.blank;
  return TRANSCRIBE_OK;
}

// A repeated text takes the newest id. Call this after loading, since both loaders empty the map.
void Tokenizer::add_special(const std::string& text, std::int32_t id) { special_to_id[text] = id; }

transcribe_status Tokenizer::encode(std::string_view text, std::vector<std::int32_t>& out) const {
  out.clear();
  // This test comes before the model test because init_from_tokens leaves model empty.
  if (kind == RawBytes) {
    if (tokens.empty()) return TRANSCRIBE_ERR_GGUF_LOAD;
    return encode_raw_bytes(text, pre, token_to_id, out);
  }
  if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (merge_ranks.empty()) {
    transcribe_log(kLogError,
                   "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; "
                   "encode unavailable");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (text.empty()) return TRANSCRIBE_OK;

  // Merges never cross a piece boundary, so the choice of splitter affects the resulting ids.
  std::vector<std::string> pieces;
  if (pre == "gpt2") {
    pieces = unicode::pretokenize_gpt2(text);
  } else if (pre == "granite") {
    pieces = unicode::pretokenize_granite(text);
  } else if (pre == "tekken") {
    pieces = unicode::pretokenize_tekken(text);
  } else {
    if (pre != "qwen2" && !pre.empty())
      transcribe_log(kLogWarn, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                     pre.c_str());
    pieces = unicode::pretokenize_qwen2(text);
  }
  out.reserve(pieces.size() * 2);
  // One scratch vector serves all pieces; merge_piece clears it at the start of each.
  std::vector<Symbol> symbols;
  symbols.reserve(64);
  for (const std::string& p : pieces)
    if (auto st = merge_piece(p, MergeMode::ByteLevel, token_to_id, merge_ranks, symbols, out); st != 0)
      return st;
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::encode_raw_bytes(std::string_view text, const std::string& pre_name,
                                              const TokenMap& vocabulary,
                                              std::vector<std::int32_t>& out) {
  // Empty text succeeds before the pretokenizer name is looked at.
  out.clear();
  if (text.empty()) return TRANSCRIBE_OK;
  if (pre_name != "gpt2" && !pre_name.empty()) {
    transcribe_log(kLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                   pre_name.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::vector<std::string> pieces = unicode::pretokenize_raw(text);
  out.reserve(pieces.size() * 2);
  // merge_piece needs a rank table argument but does not consult it in RawBytes mode.
  static const TokenMap no_ranks;
  std::vector<Symbol> symbols;
  symbols.reserve(64);
  for (const std::string& p : pieces)
    if (auto st = merge_piece(p, MergeMode::RawBytes, vocabulary, no_ranks, symbols, out); st != 0)
      return st;
  return TRANSCRIBE_OK;
}

// Normalises the text, cuts it into characters and merges neighbours by lowest token id; the
// scores play no part. Only tokens in [first_id, end_id) can match, and a negative or too large
// end_id means the end of the vocabulary.
transcribe_status Tokenizer::encode_sentencepiece(std::string_view text, std::vector<std::int32_t>& out,
                                                  std::int32_t first_id, std::int32_t end_id,
                                                  bool collapse_spaces) const {
  out.clear();
  if (model != "unigram" && model != "bpe") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const std::int32_t count = static_cast<std::int32_t>(tokens.size());
  if (first_id < 0) first_id = 0;
  if (end_id < 0 || end_id > count) end_id = count;

  // Normalise: tab, line feed and carriage return to spaces; no-break and
  // ideographic spaces, the ellipsis, the ff/fi/fl ligatures and the
  // full-width ASCII forms to their plain forms.
  std::string norm;
  norm.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      norm += (b == 0x09 || b == 0x0A || b == 0x0D) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    // Continuation bytes have the form 10xxxxxx, so j stops at the start of the next character.
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    const std::size_t len = j - i;
    // The mask strips the length marker from the lead byte, and each further byte adds six bits.
    // For E2 80 A6 the value goes 0x2, 0x80, 0x2026, which is the ellipsis.
    std::uint32_t v = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = i + 1; k < j; ++k) v = (v << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    // Full-width forms sit 0xFEE0 above their ASCII counterparts: 0xFF21 - 0xFEE0 = 0x41, the
    // letter A.
    if (v == 0x00A0 || v == 0x3000)
      norm += ' ';
    else if (v == 0x2026)
      norm += "...";
    else if (v >= 0xFB00 && v <= 0xFB04)
      norm += kLigatures[v - 0xFB00];
    else if (v >= 0xFF01 && v <= 0xFF5E)
      norm += static_cast<char>(v - 0xFEE0);
    else
      norm.append(text.substr(i, len));
    i = j;
  }
  // Drops leading and trailing spaces and shortens each run to one, so "  a  b " becomes "a b".
  if (collapse_spaces) {
    std::string collapsed;
    collapsed.reserve(norm.size());
    for (char c : norm) {
      if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
      collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    norm = std::move(collapsed);
  }
  if (norm.empty()) return TRANSCRIBE_OK;

  std::vector<std::string> symbols;
  // The text always starts with a word marker, even without a leading space: "a b" becomes marker,
  // a, marker, b.
  symbols.emplace_back(kWordStart);
  for (std::size_t i = 0; i < norm.size();) {
    std::size_t j = i + 1;
    while (j < norm.size() && (static_cast<unsigned char>(norm[j]) & 0xC0) == 0x80) ++j;
    if (norm[i] == ' ')
      symbols.emplace_back(kWordStart);
    else
      symbols.emplace_back(norm.substr(i, j - i));
    i = j;
  }

  // Built anew on each call because the id range may differ. Unknown, control and empty tokens are
  // left out so that no merge can produce them.
  TokenMap vocab;
  std::int32_t unk = -1;
  for (std::int32_t id = first_id; id < end_id; ++id) {
    const std::string& p = tokens[static_cast<std::size_t>(id)];
    const bool typed = !token_types.empty();
    const std::int32_t type = typed ? token_types[static_cast<std::size_t>(id)] : 0;
    if ((typed && type == 2) || p == "<unk>") {
      if (unk < 0) unk = id;
      continue;
    }
    if (type == 3 || p.empty()) continue;
    vocab.emplace(p, id);
  }
  // Without an unknown token inside the range, the id from the metadata serves, even if it lies
  // outside the range.
  if (unk < 0) unk = unknown_id;
  if (unk < 0) return TRANSCRIBE_ERR_GGUF_LOAD;

  std::string joined;
  // Each pass scans all neighbouring pairs and merges the one whose joined text has the lowest id;
  // the strict comparison lets the leftmost win a tie. best equal to symbols.size() means that no
  // pair matched. Every merge removes one symbol, so the loop ends.
  for (;;) {
    std::size_t best = symbols.size();
    std::int32_t best_id = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      joined = symbols[i];
      joined += symbols[i + 1];
      auto it = vocab.find(joined);
      if (it != vocab.end() && (best == symbols.size() || it->second < best_id)) {
        best = i;
        best_id = it->second;
      }
    }
    if (best == symbols.size()) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }

  // A run of unmatched symbols yields a single unknown id: two unknown characters in a row add it
  // once.
  for (const std::string& s : symbols) {
    auto it = vocab.find(s);
    if (it != vocab.end() && it->second != unk) {
      out.push_back(it->second);
    } else if (out.empty() || out.back() != unk) {
      out.push_back(unk);
    }
  }
  return TRANSCRIBE_OK;
}

// Ids outside the vocabulary are skipped. A token may hold only part of a UTF-8 character, so the
// text of a partial id sequence can end inside one.
std::string Tokenizer::decode(const std::int32_t* ids, int count) const {
  std::string text;
  if (!ids || count <= 0) return text;
  text.reserve(static_cast<std::size_t>(count) * (kind == Scored ? 4 : 2));
  const std::int32_t n_tokens = static_cast<std::int32_t>(tokens.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (int i = 0; i < count; ++i) {
    const std::int32_t id = ids[i];
    if (id < 0 || id >= n_tokens) continue;
    const std::string& p = tokens[static_cast<std::size_t>(id)];
    switch (kind) {
      case ByteLevelBpe:
        for (std::size_t k = 0; k < p.size();) {
          const std::size_t len =
              std::min<std::size_t>(unicode::utf8_len(static_cast<unsigned char>(p[k])), p.size() - k);
          const std::string_view ch(p.data() + k, len);
          const int byte = unicode::byte_of_unicode(ch);
          // Characters outside the byte mapping are copied as they stand.
          if (byte >= 0)
            text += static_cast<char>(byte);
          else
            text.append(ch);
          k += len;
        }
        break;
      case Scored: {
        // Byte tokens are spelled in hexadecimal: "<0xE2>" gives 14 * 16 + 2 = 226. The length
        // test comes first and keeps the fixed positions in bounds.
        if (p.size() == 6 && p.compare(0, 3, "<0x") == 0 && p[5] == '>' && hex(p[3]) >= 0 && hex(p[4]) >= 0) {
          text += static_cast<char>(hex(p[3]) * 16 + hex(p[4]));
          break;
        }
        for (std::size_t k = 0; k < p.size();) {
          if (p.compare(k, kWordStart.size(), kWordStart) == 0) {
            text += ' ';
            k += kWordStart.size();
          } else {
            text += p[k++];
          }
        }
        break;
      }
      default:
        text += p;
        break;
    }
  }
  return text;
}

// The vocabulary takes precedence over a special of the same text; -1 when neither has it.
std::int32_t Tokenizer::token_id(std::string_view text) const {
  if (auto it = token_to_id.find(text); it != token_to_id.end()) return it->second;
  if (auto it = special_to_id.find(text); it != special_to_id.end()) return it->second;
  return -1;
}

// Returns a reference into the token list, valid until the list is replaced, or to a static empty
// string for an id out of range.
const std::string& Tokenizer::piece(std::int32_t id) const {
  static const std::string empty;
  if (id < 0 || static_cast<std::size_t>(id) >= tokens.size()) return empty;
  return tokens[static_cast<std::size_t>(id)];
}

bool Tokenizer::is_control(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) < token_types.size() &&
         token_types[static_cast<std::size_t>(id)] == 3;
}

// Covers control tokens and the unknown token, which is recognised by its type, by its id or by
// its text. A negative id is kept from matching a negative unknown_id.
bool Tokenizer::is_special(std::int32_t id) const {
  if (is_control(id)) return true;
  if (id >= 0) {
    if (static_cast<std::size_t>(id) < token_types.size() && token_types[static_cast<std::size_t>(id)] == 2)
      return true;
    if (id == unknown_id) return true;
  }
  return piece(id) == "<unk>";
}

// Mirrors the conditions of encode only: it is false for unigram and bpe models, which go through
// encode_sentencepiece.
bool Tokenizer::can_encode() const {
  return (model == "gpt2" && !merge_ranks.empty()) || (kind == RawBytes && !tokens.empty());
}

}  // namespace transcribe
