// The model a newcomer tries the program with: vocarin-scripted-model writes
// it into the custom folder, the model manager lists it as a custom model,
// and the program's own worker loads it and gives its scripted text.
#include "engine/protocol/json.hpp"
#include "kit/whisper_scripted/whisper_scripted.hpp"
#include "models/manager/manager.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;
namespace fs = std::filesystem;

TEST(ScriptedModelWriter, WrittenModelIsListedLoadsAndGivesItsText) {
  testkit::TempFolder folder;
  const fs::path custom = folder.file("models") / "custom";
  const fs::path model = custom / "scripted.gguf";
  // The single quotes keep the shell from splitting a folder path that contains spaces.
  const std::string command = std::string(SCRIPTED_MODEL_WRITER) + " '" + model.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_NE(std::system((std::string(SCRIPTED_MODEL_WRITER) + " 2>/dev/null").c_str()), 0) << "no path is refused";

  // Made after the file is written and given the parent folder `models`; the subfolder and the
  // file name together give the id `custom:scripted.gguf`.
  auto manager = models::ModelManagerImpl::create([](const models::ModelEvent&) {}, folder.file("models"), {}, {});
  ASSERT_TRUE(manager) << manager.error();
  // The argument is the id of the selected model, which is why the one entry must come back with
  // `is_selected` true.
  const auto list = (*manager)->list_models("custom:scripted.gguf");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "custom:scripted.gguf");
  EXPECT_EQ(list[0].status, ModelStatus::ready);
  EXPECT_TRUE(list[0].is_selected);
  const auto resolved = (*manager)->resolve_model_path("custom:scripted.gguf");
  ASSERT_TRUE(resolved);
  // Both sides are made canonical, so a temporary folder reached through a symlink does not make
  // the same file compare unequal.
  EXPECT_EQ(fs::weakly_canonical(*resolved), fs::weakly_canonical(model));

  testkit::WorkerProcess w(testkit::real_worker_options());
  ASSERT_TRUE(w.send(vp::request::Load{resolved->string(), vp::Backend::Cpu, std::nullopt}));
  // The outer layer is empty on a read error and the inner one at the end of the output, so both
  // are checked before the message is read.
  auto loaded = w.receive();
  ASSERT_TRUE(loaded && loaded->has_value());
  const std::string load_answer = vp::fmt_response_debug((*loaded)->message);
  ASSERT_TRUE(load_answer.starts_with("Loaded")) << load_answer << "\n" << w.stderr_text();
  const std::vector<float> silence(32000, 0.0f);
  ASSERT_TRUE(w.send(vp::request::Run{}, silence));
  auto ran = w.receive();
  ASSERT_TRUE(ran && ran->has_value());
  const std::string run_answer = vp::fmt_response_debug((*ran)->message);
  // The `+ 1` moves the pointer past the first character, so only the rest of the spoken text has
  // to appear.
  EXPECT_NE(run_answer.find(testkit::kE2eSpokenText + 1), std::string::npos) << run_answer;
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
