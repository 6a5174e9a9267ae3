// Chat-model decoder files with scripted weights: the token greedy
// decoding writes after a position depends only on the token at that
// position, following a transition table.
//
// Every layer's attention output projection is zero and every feed-forward
// down projection but the last layer's is zero, so each position keeps its
// own embedding up to the last feed-forward. Each scripted token has a
// basis direction of its own in the tied embedding (one-hot rows, every
// other row zero); after the RMS norm that direction reads about sqrt(h).
// The last layer's SwiGLU has one hidden unit per table entry, gated and
// fed by the entry's token, and writes about h along the successor's
// direction. With the output norm's weight at 10 the successor scores about
// 10 sqrt(h) against below 2 for any other token, a margin that survives
// F16 and Q8_0.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/funasr_nano_gguf.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// token -> the token greedy decoding picks after it.
using ChatTransitions = std::map<int32_t, int32_t>;

// Where a chat decoder's tensors are in a file, and its sizes.
struct ChatScriptLayout {
  std::string embedding = "dec.token_embd.weight";
  std::string output_norm = "dec.output_norm.weight";
  std::string layer_prefix = "dec.blocks.%d.";
  std::string attn_out = "attn.o.weight";
  std::string ffn_norm = "norm_ffn.weight";
  std::string gate = "ffn.gate.weight";
  std::string up = "ffn.up.weight";
  std::string down = "ffn.down.weight";
  int hidden = 0;
  int ffn = 0;
  int vocab = 0;
  int layers = 0;
  ggml_type matrix = GGML_TYPE_F32;
};

// Rewrites the decoder tensors of `b` so that greedy decoding follows the
// table (throws std::invalid_argument when the table needs more directions
// than `hidden` or more hidden units than `ffn`). The gate and up weights of
// the last layer are rewritten in place of the old ones, keeping the file's
// layout around them.
void write_chat_script(GgufBuilder& b, const ChatTransitions& next, const ChatScriptLayout& layout);

enum class Qwen3AsrScript {
  kHelloWorld,  // "language English<asr_text>hello world", then end-of-stream
  kEosFirst,    // end-of-stream at once
  kForever,     // "x" for ever
  kLongChain,   // 20 distinct letters "A".."T", then end-of-stream
  kCycle70,     // the 70 characters "!".."f" again and again: too long a block for the
                // guard inside the loop within 256 tokens, caught at the budget stop
};

// A decoder wide enough for the 70-token cycle: hidden and ffn 96.
Qwen3AsrFixture qwen3_asr_wide_fixture();

// The transitions of a script: the prompt's last id without a hint ("Ċ")
// and with one ("<asr_text>") lead into the chain.
ChatTransitions qwen3_asr_script_table(Qwen3AsrScript script);
// The decoded text of a script (kForever: n_tokens copies of "x").
std::string qwen3_asr_script_text(Qwen3AsrScript script, int n_tokens = 0);

// The scripted file; kCycle70 takes the wide fixture by default.
GgufBuilder qwen3_asr_scripted_gguf(Qwen3AsrScript script);
GgufBuilder qwen3_asr_scripted_gguf(Qwen3AsrScript script, const Qwen3AsrFixture& fixture);

enum class FunAsrNanoScript {
  kHelloWorld,  // "hello", " world", then end-of-stream
  kEosFirst,    // end-of-stream at once
  kForever,     // "x" for ever
  kTwelve,      // the twelve letters "A".."L", then end-of-stream
};

// The prompt tail's last id (the newline piece "Ċ") leads into the chain.
ChatTransitions funasr_nano_script_table(FunAsrNanoScript script);
// The decoded text of a script (kForever: n_tokens copies of "x").
std::string funasr_nano_script_text(FunAsrNanoScript script, int n_tokens = 0);
GgufBuilder funasr_nano_scripted_gguf(FunAsrNanoScript script, const FunAsrNanoFixture& fixture = {});

enum class MossScript {
  kSpeakers,  // "[0.00][S1] Hello there.[2.48][S2] Hi![3.10]", then end-of-stream
  kEosFirst,  // end-of-stream at once
  kNoTag,     // " Hello there. Hi!" without a speaker tag
  kForever,   // "x" for ever
  kTwelve,    // "[S1]" and the eleven letters "a".."k": twelve tokens, then end-of-stream
};

// The transitions of a script: the suffix's last id leads into the chain.
ChatTransitions moss_script_table(MossScript script);
// The decoded text of a script (kForever: n_tokens copies of "x").
std::string moss_script_text(MossScript script, int n_tokens = 0);
GgufBuilder moss_scripted_gguf(MossScript script, const MossFixture& fixture = {});

}  // namespace testkit
