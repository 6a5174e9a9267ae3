// The engine service over the scripted fake worker: loads, reuse, the GPU
// retry, unloading, the guard and the cancel's doomed mark.
#include "transcription/service.hpp"

#include "engine/supervisor/supervisor.hpp"
#include "transcription/recognize.hpp"
#include "transcription/tests/service_kit.hpp"

#include <future>

namespace vocarin::transcription::testing {
namespace {

using settings::ModelUnloadTimeout;
using ES = EngineState;

// Drives the service against a scripted worker process and judges it by its reported statuses, its
// diagnostics and the worker's own record of starts, loads and runs. Settings are changed between
// calls, because the service reads them through its reader while it works. Work that a call leaves
// to another thread is awaited with eventually(), while idle time passes only when a test advances
// the clock and runs a guard pass itself.
TEST_F(ServiceTest, TheSameModelOnTheSameDeviceIsReused) {
  start();
  ASSERT_TRUE(service->preload_selected_model());
  EXPECT_EQ(states(), (std::vector<ES>{ES::loading, ES::loaded}));
  EXPECT_NE(service->worker_pid(), 0u);
  ASSERT_TRUE(service->loaded_model_capabilities());
  EXPECT_EQ(service->loaded_model_capabilities()->architecture, "fake");
  clear_statuses();
  ASSERT_TRUE(service->preload_selected_model());
  EXPECT_EQ(loads(), 1u);
  EXPECT_TRUE(states().empty());
}

TEST_F(ServiceTest, ADeviceChangeUnloadsOrReloadsOnTheProcessor) {
  change([](auto& s) { s.compute_device = "auto"; });
  start();
  ASSERT_TRUE(service->preload_selected_model());
  ASSERT_EQ(report.starts().back()["argv"].size(), 3u);  // with --gpu
  change([](auto& s) { s.compute_device = "cpu"; });
  service->reload_on_model_change();
  // The reload call returns before its work is done, so the result has to be waited for.
  ASSERT_TRUE(eventually([&] { return service->engine_status().state == ES::unloaded; }));
  // Read without waiting, so the service has to clear the pid before it publishes the unloaded
  // status.
  EXPECT_EQ(service->worker_pid(), 0u);

  change([](auto& s) {
    s.compute_device = "auto";
    // With this policy a device change replaces the worker at once instead of only unloading it.
    s.model_unload_timeout = ModelUnloadTimeout::never;
  });
  ASSERT_TRUE(service->preload_selected_model());
  change([](auto& s) { s.compute_device = "cpu"; });
  clear_statuses();
  service->reload_on_model_change();
  // The whole list is compared, so a replacement must not report an unloaded state in between.
  ASSERT_TRUE(eventually([&] { return states() == std::vector<ES>{ES::loading, ES::loaded}; }));
  EXPECT_EQ(report.loads().back()["backend"], "Cpu");
  EXPECT_EQ(report.starts().back()["argv"].size(), 2u);  // no --gpu
}

TEST_F(ServiceTest, AGpuFailureFallsBackToTheProcessorForThatDeviceOnly) {
  change([](auto& s) { s.compute_device = "auto"; });
  start();
  auto with_gpu_error = make_script(nlohmann::json::array());
  with_gpu_error["gpu_load_error"] = "no vulkan";
  script.write(with_gpu_error);
  const std::size_t before = diagnostics_from("видеокарта");
  ASSERT_TRUE(service->preload_selected_model());
  // The failed GPU attempt stays invisible in the status: one loading and one loaded, with no
  // failed state, although two workers were started.
  EXPECT_EQ(states(), (std::vector<ES>{ES::loading, ES::loaded}));
  EXPECT_EQ(diagnostics_from("видеокарта"), before + 1);
  EXPECT_TRUE(service->gpu_blocked_for_setting());
  EXPECT_EQ(service->loaded_model_capabilities()->backend, "cpu");

  // The next load with the same device goes straight to the processor.
  ASSERT_TRUE(service->preload_model("base"));
  EXPECT_EQ(report.starts().back()["argv"].size(), 2u);
  // Another device key tries the GPU again.
  change([](auto& s) { s.compute_device = "gpu-1"; });
  // The note was made for "auto", so it does not block "gpu-1".
  EXPECT_FALSE(service->gpu_blocked_for_setting());
  ASSERT_TRUE(service->preload_model("base"));
  const auto starts = report.starts();
  // The last start is the processor retry, so the GPU attempt that failed is the one just before
  // it.
  EXPECT_EQ(starts[starts.size() - 2]["argv"].size(), 3u);
  EXPECT_EQ(diagnostics_from("видеокарта"), before + 2);
  // "cpu" never writes a note.
  change([](auto& s) { s.compute_device = "cpu"; });
  ASSERT_TRUE(service->preload_model("tiny"));
  EXPECT_EQ(diagnostics_from("видеокарта"), before + 2);
}

TEST_F(ServiceTest, MissingFileEmptySelectionAndNoManager) {
  start();
  ASSERT_TRUE(service->preload_selected_model());
  // Taken while the worker lives, because the service forgets the pid once the worker is gone.
  const auto pid = static_cast<pid_t>(service->worker_pid());
  auto missing = service->preload_model("gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Модель не скачана");
  EXPECT_EQ(service->engine_status(), (EngineStatus{ES::failed, "gone", "Модель не скачана"}));
  // The old worker is removed before the new model is resolved, so a load that fails for a missing
  // file still leaves no worker behind.
  EXPECT_FALSE(platform::process::is_registered_child(pid)) << "the previous worker was not reaped";
  EXPECT_EQ(service->worker_pid(), 0u);

  clear_statuses();
  change([](auto& s) { s.selected_model.clear(); });
  auto empty = service->preload_selected_model();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Модель не выбрана");
  // An empty selection is refused before any status is set, so the failed state of "gone" stays as
  // it was.
  EXPECT_TRUE(states().empty());

  // A plain local with no shared owner, on which shared_from_this() would throw, so only calls
  // that do not need one are made here. It has neither a model manager nor a status sink, and
  // every id gives the same error as a missing file.
  TranscriptionServiceImpl bare(testkit::fake_worker_path(), nullptr, [] { return settings::Settings{}; }, {},
                                short_limits(), clock, sleeper);
  EXPECT_FALSE(bare.selected_model_streams());
  auto none = bare.preload_model("tiny");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Модель не скачана");
  EXPECT_EQ(bare.engine_status().state, ES::failed);
}

TEST_F(ServiceTest, NothingOnTheUiThreadWaitsBehindARecognition) {
  // The stalled request is never answered, so the recognition keeps the engine lock until the
  // worker is killed.
  start(nlohmann::json::array({{{"stall", true}}}));
  ASSERT_TRUE(service->preload_selected_model());
  auto running = std::async(std::launch::async, [&] {
    return service->transcribe_recording(std::vector<float>(16000, 0.1f), {}, std::nullopt);
  });
  // Once the worker has noted the run, the lock is certainly held, and the calls below really are
  // tested against it.
  ASSERT_TRUE(eventually([&] { return runs().size() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(service->engine_status().state, ES::transcribing);
  EXPECT_TRUE(service->loaded_model_capabilities());
  EXPECT_FALSE(service->gpu_blocked_for_setting());
  service->reload_on_model_change();
  EXPECT_TRUE(service->busy());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // Ends the stalled request as a cancel does.
  service->set_abort();
  // The kill follows the abort flag: it breaks the stalled request, and the flag turns that broken
  // request into a cancel. The other way round, the request could end as a plain failure.
  supervisor::terminate_worker_process(static_cast<pid_t>(service->worker_pid()));
  auto outcome = running.get();
  EXPECT_TRUE(outcome.is_cancelled());
  EXPECT_EQ(service->engine_status().state, ES::unloaded);
}

TEST_F(ServiceTest, ImmediatelyUnloadsAfterTheLastUseOnly) {
  change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::immediately; });
  start();
  service->begin_engine_use();
  service->begin_engine_use();
  ASSERT_TRUE(service->preload_selected_model());
  // The count falls from 2 to 1, so the immediate policy must not act yet.
  service->end_engine_use();  // another use still runs
  EXPECT_NE(service->worker_pid(), 0u);
  EXPECT_EQ(service->engine_status().state, ES::loaded);
  auto refused = service->unload_engine_checked();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Идёт распознавание: выгрузка невозможна");
  service->end_engine_use();
  // Checked without waiting: the last end_engine_use unloads on the calling thread before it
  // returns.
  EXPECT_EQ(service->worker_pid(), 0u);
  EXPECT_EQ(service->engine_status(), (EngineStatus{ES::unloaded, std::nullopt, std::nullopt}));
  EXPECT_FALSE(service->loaded_model_capabilities());
}

TEST_F(ServiceTest, TheGuardUnloadsAfterTheIdleLimitAndNeverDuringAUse) {
  change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::min2; });
  start();
  ASSERT_TRUE(service->preload_selected_model());
  // The limit is 120 s, so 119 s of idling keeps the model.
  clock.advance(119s);
  service->unload_guard_pass();
  EXPECT_EQ(service->engine_status().state, ES::loaded);
  clock.advance(1s);
  service->begin_engine_use();
  clock.advance(200s);
  // The idle time is far beyond the limit here, so only the counted use holds the unload back.
  service->unload_guard_pass();  // a recording runs
  EXPECT_EQ(service->engine_status().state, ES::loaded);
  service->end_engine_use();
  // Idling is counted from the end of the use: 119 s later the model is still loaded, and at
  // exactly 120 s it goes.
  clock.advance(119s);
  service->unload_guard_pass();
  EXPECT_EQ(service->engine_status().state, ES::loaded);
  clock.advance(1s);
  service->unload_guard_pass();
  EXPECT_EQ(service->engine_status().state, ES::unloaded);
  EXPECT_EQ(service->worker_pid(), 0u);

  change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::never; });
  ASSERT_TRUE(service->preload_selected_model());
  clock.advance(10000s);
  service->unload_guard_pass();
  EXPECT_EQ(service->engine_status().state, ES::loaded);
}

TEST_F(ServiceTest, TheSetupThreadLoadsWithNeverAndUnloadsOtherwise) {
  change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::never; });
  start();
  service->spawn_engine_setup_thread();
  ASSERT_TRUE(eventually([&] { return service->engine_status().state == ES::loaded; }));
  change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::min5; });
  service->spawn_engine_setup_thread();
  ASSERT_TRUE(eventually([&] { return service->engine_status().state == ES::unloaded; }));
  // The second setup thread unloads without loading anything first, so the count stays at the
  // first thread's load.
  EXPECT_EQ(loads(), 1u);
  // The detached threads hold the service too. Waiting for a count of 1 makes sure they have
  // finished before the fixture is torn down.
  ASSERT_TRUE(eventually([&] { return service.use_count() == 1; }));
}

TEST_F(ServiceTest, ACancelledWorkerIsNeverReused) {
  // A GPU setting is needed here, since only then could the death of a cancelled worker be
  // mistaken for a GPU failure. The note count taken below must not change.
  change([](auto& s) { s.compute_device = "auto"; });
  start(nlohmann::json::array({{{"text", "one"}}, {{"text", "two"}}}));
  const std::size_t gpu_notes = diagnostics_from("видеокарта");
  ASSERT_TRUE(service->preload_selected_model());
  // The recording command's cancel on an idle worker.
  service->set_abort();
  supervisor::terminate_worker_process(static_cast<pid_t>(service->worker_pid()));
  service->begin_engine_use();
  auto first = service->transcribe_recording(std::vector<float>(16000, 0.1f), {}, std::nullopt);
  ASSERT_TRUE(first) << first.failure().value_or("cancelled");
  // The abort flag raised before this use must not cancel it: the recognition gets a new worker
  // and succeeds.
  EXPECT_EQ(first->text, "one");
  service->end_engine_use();

  // The doomed mark alone decides, before the process is gone.
  service->set_abort();
  // Unlike above, nothing kills the process, so a worker that still runs has to be replaced on the
  // strength of the mark alone.
  service->begin_engine_use();
  auto second = service->transcribe_recording(std::vector<float>(16000, 0.1f), {}, std::nullopt);
  ASSERT_TRUE(second) << second.failure().value_or("cancelled");
  EXPECT_EQ(second->text, "two");
  service->end_engine_use();

  // One load for the preload, one after the kill and one after the mark.
  EXPECT_EQ(loads(), 3u);
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(diagnostics_from("видеокарта"), gpu_notes);
}

}  // namespace
}  // namespace vocarin::transcription::testing
