// A batch of two utterances against their single runs, for the families'
// device tests: each row's status and text equal the utterance's own run.
#pragma once

#include "session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace testkit {

// `first` and `second` are single runs on the batch's device, `second_cpu`
// the second utterance's run on the processor.
template <class Run>
void expect_rows_like_single_runs(const std::vector<transcribe::UtteranceResult>& rows, const Run& first,
                                  const Run& second, const Run& second_cpu) {
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, first.status);
  EXPECT_EQ(rows[0].text, first.text);
  EXPECT_EQ(rows[1].status, second.status);
  EXPECT_EQ(rows[1].text, second.text);
  EXPECT_EQ(rows[1].text, second_cpu.text);
}

}  // namespace testkit
