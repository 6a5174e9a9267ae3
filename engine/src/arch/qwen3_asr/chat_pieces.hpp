// The six pieces of the chat template that Qwen3-ASR and FunASR-Nano build
// their prompts from, and their lookup at load. The texts are fixed: no
// template text from the file is interpreted.
#pragma once

#include "log.hpp"
#include "tokenizer.hpp"
#include "transcribe.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace transcribe {

// Ids of the chat pieces, in this order.
enum ChatPiece : int { kImStart = 0, kImEnd = 1, kNewline = 2, kSystem = 3, kUser = 4, kAssistant = 5 };
// "\xC4\x8A" ("Ċ") is the byte-level BPE text of a line feed.
inline constexpr const char* kChatPieces[6] = {"<|im_start|>", "<|im_end|>", "\xC4\x8A", "system", "user",
                                               "assistant"};
using ChatIds = std::array<int32_t, 6>;

// Fills `ids` in piece order. The first piece the vocabulary lacks ends the
// lookup with "<family>: chat-template piece \"<piece>\" not in tokenizer"
// and TRANSCRIBE_ERR_GGUF_LOAD; its id is then negative and the ids after it
// are left as they were.
inline transcribe_status look_up_chat_pieces(const Tokenizer& tokenizer, const char* family, ChatIds& ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = tokenizer.token_id(kChatPieces[i]);
    if (ids[i] < 0) {
      transcribe_log(kLogError, "%s: chat-template piece \"%s\" not in tokenizer", family, kChatPieces[i]);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
