// The chat pieces' lookup at load: every piece found in order, and the
// first one a vocabulary lacks named in the refusal.
#include "arch/qwen3_asr/chat_pieces.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using transcribe::ChatIds;
using transcribe::kChatPieces;

// A raw-bytes vocabulary with the six pieces at ids 3, 5, ... 13 between
// filler texts, less the piece `missing` (-1: none).
transcribe::Tokenizer vocabulary(int missing) {
  std::vector<std::string> tokens = {"a", "b", "c"};
  for (int i = 0; i < 6; ++i) {
    tokens.push_back(i == missing ? "<gap>" : kChatPieces[i]);
    tokens.push_back("x" + std::to_string(i));
  }
  transcribe::Tokenizer t;
  EXPECT_EQ(t.init_from_tokens(std::move(tokens), {}), TRANSCRIBE_OK);
  return t;
}

TEST(ChatPieces, AllFoundInPieceOrder) {
  testkit::LogCapture log;
  ChatIds ids{-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(transcribe::look_up_chat_pieces(vocabulary(-1), "fam", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (ChatIds{3, 5, 7, 9, 11, 13}));
  EXPECT_EQ(ids[transcribe::kImStart], 3);
  EXPECT_EQ(ids[transcribe::kAssistant], 13);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_ERROR, "chat-template piece")) << log.dump();
}

TEST(ChatPieces, FirstMissingPieceEndsTheLookupWithItsName) {
  const struct {
    int missing;
    const char* message;
  } cases[] = {
      {0, "fam: chat-template piece \"<|im_start|>\" not in tokenizer"},
      {2, "fam: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {5, "fam: chat-template piece \"assistant\" not in tokenizer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    testkit::LogCapture log;
    ChatIds ids{77, 77, 77, 77, 77, 77};
    EXPECT_EQ(transcribe::look_up_chat_pieces(vocabulary(c.missing), "fam", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, c.message), 1u) << log.dump();
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, "chat-template piece"), 1u) << log.dump();
    for (int i = 0; i < 6; ++i) {
      const int32_t expected = i < c.missing ? 3 + 2 * i : i == c.missing ? -1 : 77;
      EXPECT_EQ(ids[static_cast<size_t>(i)], expected) << "piece " << i;
    }
  }
}

}  // namespace
