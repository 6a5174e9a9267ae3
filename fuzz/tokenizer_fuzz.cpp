// The tokenizer of the tiny Whisper model (loaded once from the file the
// test kit writes) and the small fixture vocabularies of the other kinds:
// encoding arbitrary bytes (invalid UTF-8 included) and decoding arbitrary
// id lists, out-of-range ids included. The first byte picks the vocabulary
// and the operation. An encoded valid text decodes back to itself.
#include "arch/whisper/segments.hpp"
#include "fuzz_kit.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "tokenizer.hpp"

#include <gguf.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// LLVMFuzzerInitialize fills these by position, so this order and the order of its initialisers
// must change together; the types are equal and a swap would compile.
struct Vocabularies {
  transcribe::Tokenizer whisper;
  transcribe::Tokenizer gpt2;
  transcribe::Tokenizer chars;
  transcribe::Tokenizer unigram;
};

Vocabularies* vocabularies = nullptr;

// The file is opened with no_alloc and no ggml context, so gguf reads the metadata and leaves the
// tensor data alone. The context may be freed only after load has read the vocabulary from it.
transcribe::Tokenizer whisper_tokenizer() {
  const auto path = testkit::whisper_gguf(testkit::small_whisper_fixture()).write(fuzzkit::scratch() / "tiny.gguf");
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
  FUZZ_CHECK(ctx != nullptr, "the tiny Whisper file opens");
  transcribe::Tokenizer t;
  FUZZ_CHECK(t.load(ctx) == TRANSCRIBE_OK, "the tiny Whisper vocabulary loads");
  gguf_free(ctx);
  return t;
}

// Strict check used as the oracle for refusals. The lead byte gives the length, and each
// continuation byte adds six bits: E2 82 AC has n = 3 and cp going 2, 130, 8364 (U+20AC).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A stray continuation byte such as 0x80 fits no lead pattern and gets length 0. The length
    // test below also keeps the inner loop from reading past the end.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 has n = 2 but cp = 0,
    // which is below 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

void encode(const transcribe::Tokenizer& t, std::string_view text, bool round_trip) {
  std::vector<std::int32_t> ids;
  transcribe_status status;
  try {
    status = t.encode(text, ids);
  } catch (const std::invalid_argument&) {
    // The pre-tokenizer's documented refusal of malformed UTF-8.
    FUZZ_CHECK(!valid_utf8(text), "only malformed UTF-8 is refused by throwing");
    return;
  }
  // An error status is an acceptable answer to arbitrary bytes; the checks below concern
  // successful encodings.
  if (status != TRANSCRIBE_OK) return;
  for (auto id : ids) FUZZ_CHECK(id >= 0 && id < static_cast<std::int32_t>(t.tokens.size()), "ids in range");
  if (round_trip && valid_utf8(text)) {
    FUZZ_CHECK(t.decode(ids.data(), static_cast<int>(ids.size())) == text, "encoded text decodes to itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set([](int, const char*, void*) {}, nullptr);
  vocabularies = new Vocabularies{whisper_tokenizer(), testkit::load_tokenizer(testkit::gpt2_vocab().get()),
                                  testkit::load_tokenizer(testkit::char_vocab(std::string("gpt2")).get()),
                                  testkit::load_tokenizer(testkit::unigram_vocab().get())};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t op = data[0];
  const std::string_view text = fuzzkit::as_text(data + 1, size - 1);
  // Up to three trailing bytes are dropped: 11 bytes make 2 ids. The copy goes through memcpy
  // because the input after the first byte need not be aligned.
  std::vector<std::int32_t> ids(text.size() / 4);
  if (!ids.empty()) std::memcpy(ids.data(), text.data(), ids.size() * 4);
  const transcribe::Tokenizer* all[] = {&vocabularies->whisper, &vocabularies->gpt2, &vocabularies->chars,
                                        &vocabularies->unigram};
  // Bit 0 chooses encode or decode, bits 1 and 2 the vocabulary, and bit 3 a flag for scored
  // encoding. With op 14, 14 >> 1 is 7 and 7 % 4 is 3, so the unigram vocabulary encodes with bit
  // 3 set.
  const transcribe::Tokenizer& t = *all[(op >> 1) % 4];
  if ((op & 1) == 0) {
    if (t.kind == transcribe::Scored) {
      std::vector<std::int32_t> out;
      (void)t.encode_sentencepiece(text, out, 0, static_cast<std::int32_t>(t.tokens.size()), (op & 8) != 0);
      for (auto id : out) FUZZ_CHECK(id >= 0 && id < static_cast<std::int32_t>(t.tokens.size()), "ids in range");
    } else {
      // The round trip is demanded of the gpt2 vocabulary alone; the others are checked for id
      // range.
      encode(t, text, &t == &vocabularies->gpt2);
    }
  } else {
    (void)t.decode(ids.data(), static_cast<int>(ids.size()));
    if (&t == &vocabularies->whisper) {
      (void)transcribe::whisper_detokenize(t, ids, testkit::kWhisperFirstTimestamp);
    }
  }
  return 0;
}
