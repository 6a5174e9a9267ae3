// Compute devices through the C interface (CPU only), and model device
// selection over a scripted device list.
#include "backends.hpp"
#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "processor_accelerators.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using transcribe::ModelDevices;

// The CPU mask registers BLAS beside the CPU where its module is installed.
int32_t cpu_mask_devices() { return transcribe::backend_registered("blas") ? 2 : 1; }

// Takes the default parameters and narrows the mask alone. The function is void because ASSERT_EQ
// needs that; a failed assertion leaves this helper and not the test that called it.
void init_cpu_only() {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
  ASSERT_EQ(transcribe_init_backends_ex(&params), 0);
}

// Reads the CPU entry twice through the same raw buffer, once with a short struct_size and once
// with the full one, then goes through the refusals. Valid indices run from 0 to n - 1, so -1 and
// n both give null.
TEST(DeviceEntries, ListAndInfo) {
  testkit::LogCapture log;
  init_cpu_only();
  const int n = transcribe_device_count();
  ASSERT_EQ(n, cpu_mask_devices());
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(n), nullptr);
  transcribe_device* cpu = transcribe_device_get(0);
  ASSERT_NE(cpu, nullptr);

  // 32 bytes: struct_size, name, description, backend; the rest untouched.
  alignas(8) unsigned char raw[64];
  // The 0xAB pattern makes any byte that the call writes stand out from those it leaves alone.
  std::memset(raw, 0xAB, sizeof raw);
  auto* info = reinterpret_cast<transcribe_device_info*>(raw);
  // struct_size is input here: it tells the call how many bytes the caller's struct has, and the
  // call must not write past them.
  info->struct_size = 32;
  ASSERT_EQ(transcribe_device_get_info(cpu, info), 0);
  EXPECT_EQ(info->struct_size, 32u);
  EXPECT_STREQ(info->name, "CPU");
  ASSERT_NE(info->description, nullptr);
  EXPECT_STREQ(info->backend, "cpu");
  for (size_t i = 32; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << i;

  // The first call has overwritten the front of the buffer, so the pattern is laid down again
  // before the full-size call.
  std::memset(raw, 0xAB, sizeof raw);
  info->struct_size = 64;
  ASSERT_EQ(transcribe_device_get_info(cpu, info), 0);
  EXPECT_STREQ(info->name, "CPU");
  EXPECT_EQ(info->type, 0);
  EXPECT_EQ(info->reserved, 0);
  EXPECT_GT(info->memory_total, 0u);
  EXPECT_LE(info->memory_free, info->memory_total);
  // A pointer made of eight 0xAB bytes would mean the field was never written. Null passes this
  // check as well as a real id.
  EXPECT_NE(info->device_id, reinterpret_cast<const char*>(0xABABABABABABABABull));

  // Refusals: null info, short struct, null or unregistered handle.
  int not_a_device = 0;
  // A properly initialised struct, so that the two calls with a bad handle below can be refused
  // only for the handle.
  transcribe_device_info ok;
  transcribe_device_info_init(&ok);
  EXPECT_EQ(transcribe_device_get_info(cpu, nullptr), 1);
  // One byte less than the 32 accepted above. This has a status of its own, 14, while null or
  // foreign arguments give 1.
  info->struct_size = 31;
  EXPECT_EQ(transcribe_device_get_info(cpu, info), 14);
  EXPECT_EQ(transcribe_device_get_info(nullptr, &ok), 1);
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device*>(&not_a_device), &ok), 1);
  EXPECT_TRUE(log.messages().size() < 8) << log.dump();
}

// Runs selection on the devices really registered, without a scripted source. The capture starts
// after the initialisation, so the counts below cover selection and teardown only.
TEST(DeviceEntries, CpuBackendsAndProcedures) {
  init_cpu_only();
  testkit::LogCapture log;
  ModelDevices devices;
  ASSERT_EQ(transcribe::select_model_devices(TRANSCRIBE_BACKEND_AUTO, nullptr, "family", devices), 0);
  // The accelerator (BLAS) first where it is registered, the CPU last.
  ASSERT_EQ(devices.backends.size(), static_cast<size_t>(cpu_mask_devices()));
  // Kind 1 is the CPU, and the CPU is last in the list, so the primary is the back element even
  // when BLAS stands before it.
  EXPECT_EQ(devices.primary, devices.backends.back());
  EXPECT_EQ(devices.primary_kind, 1);
  // Under auto, ending on the CPU is not announced; the scripted table expects the message for
  // requests 1 and 4.
  EXPECT_EQ(log.count(1, "using cpu backend"), 0u);
  const transcribe::BackendProcs procs = transcribe::backend_procs(devices.primary);
  EXPECT_NE(procs.set_n_threads, nullptr);
  EXPECT_NE(procs.threadpool_new, nullptr);
  EXPECT_NE(procs.threadpool_free, nullptr);
  EXPECT_NE(procs.set_threadpool, nullptr);
  // Calls through the looked-up pointer with the real backend, which shows that it can be used and
  // is not merely non-null.
  procs.set_n_threads(devices.primary, 2);
  EXPECT_EQ(transcribe::backend_kind_of_device(static_cast<ggml_backend_dev_t>(nullptr)), 0);
  EXPECT_STREQ(transcribe::backend_kind_name(99), "unknown");
  // Freeing also empties the list, so no dangling backend stays in the struct, and it must log no
  // teardown warning.
  transcribe::free_model_backends(devices);
  EXPECT_TRUE(devices.backends.empty());
  EXPECT_EQ(log.count(2, "teardown"), 0u);
}

// A scripted device list: type, registry name and whether init succeeds.
// Backends are tokens that the source hands out and takes back.
struct ScriptedDevice {
  std::string name;
  enum ggml_backend_dev_type type;
  // Together with the type this decides the backend kind: a GPU from "CUDA" is expected as kind 4,
  // one from "Vulkan" as kind 3.
  std::string registry;
  // Defaults to true so that a device can be written with three values; false makes init return
  // null.
  bool init_ok = true;
};

// Stands in for the real device registry during selection. Device handles are addresses inside
// slots_ and backends are addresses inside tokens_; neither points to a ggml object, so they must
// not be passed to ggml functions. init records each token with its device name in live_ and
// release removes it, which lets a test ask both what was selected and whether anything was left
// unreleased.
class ScriptedSource final : public transcribe::DeviceSource {
 public:
  explicit ScriptedSource(std::vector<ScriptedDevice> devices) : devices_(std::move(devices)) {}
  ~ScriptedSource() override = default;

  size_t count() override { return devices_.size(); }
  ggml_backend_dev_t get(size_t i) override { return handle(i); }
  enum ggml_backend_dev_type type(ggml_backend_dev_t dev) override { return at(dev).type; }
  const char* name(ggml_backend_dev_t dev) override { return at(dev).name.c_str(); }
  const char* registry_name(ggml_backend_dev_t dev) override { return at(dev).registry.c_str(); }
  // A scripted failure returns null and records nothing, so a failed device does not count as
  // live.
  ggml_backend_t init(ggml_backend_dev_t dev) override {
    const ScriptedDevice& d = at(dev);
    if (!d.init_ok) return nullptr;
    // Tokens are handed out in turn and wrap after 32: the 33rd init gets the first address again.
    // A source must therefore not have more than 32 backends live at once, or two would share one
    // entry.
    auto* token = reinterpret_cast<ggml_backend_t>(&tokens_[next_++ % kTokens]);
    live_[token] = d.name;
    return token;
  }
  void release(ggml_backend_t backend) override { live_.erase(backend); }

  // The handle is the address of the device's own byte, so at() gets the index back by
  // subtraction: handle(2) minus slots_ is 2.
  ggml_backend_dev_t handle(size_t i) { return reinterpret_cast<ggml_backend_dev_t>(&slots_[i]); }
  // Gives null for a name not in the list, which selection takes as no device chosen; a case must
  // name a device from its own list.
  ggml_backend_dev_t by_name(const std::string& name) {
    for (size_t i = 0; i < devices_.size(); ++i)
      if (devices_[i].name == name) return handle(i);
    return nullptr;
  }
  // A token that was released, or never handed out, shows as "(freed)", so a stale backend in a
  // result appears in the failed comparison.
  std::string backend_name(ggml_backend_t b) const {
    auto it = live_.find(b);
    return it != live_.end() ? it->second : "(freed)";
  }
  std::vector<std::string> names(const std::vector<ggml_backend_t>& list) const {
    std::vector<std::string> out;
    for (auto b : list) out.push_back(backend_name(b));
    return out;
  }
  size_t live() const { return live_.size(); }

 private:
  static constexpr size_t kTokens = 32;
  // The vector's at() throws std::out_of_range for a handle whose index lies past the scripted
  // list.
  const ScriptedDevice& at(ggml_backend_dev_t dev) {
    return devices_.at(static_cast<size_t>(reinterpret_cast<char*>(dev) - slots_));
  }
  std::vector<ScriptedDevice> devices_;
  // Only the addresses matter, the bytes are not read. One byte per device limits a list to 16
  // devices.
  char slots_[16] = {};
  char tokens_[kTokens] = {};
  size_t next_ = 0;
  std::map<ggml_backend_t, std::string> live_;
};

// The discrete GPU has the higher number and the integrated one the lower, so a choice by name
// would differ from the choice by type.
const ScriptedDevice kDiscrete{"Vulkan1", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan"};
const ScriptedDevice kIntegrated{"Vulkan0", GGML_BACKEND_DEVICE_TYPE_IGPU, "Vulkan"};
const ScriptedDevice kCuda{"CUDA0", GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA"};
// The registry is called "MTL" here and "Metal" in the kinds test below; both must come out as
// kind 2.
const ScriptedDevice kMetal{"Apple M1", GGML_BACKEND_DEVICE_TYPE_GPU, "MTL"};
const ScriptedDevice kAccel{"BLAS", GGML_BACKEND_DEVICE_TYPE_ACCEL, "BLAS"};
const ScriptedDevice kCpu{"CPU", GGML_BACKEND_DEVICE_TYPE_CPU, "CPU"};

struct SelectionCase {
  const char* what;
  std::vector<ScriptedDevice> devices;
  // 0 to 6 are accepted values; the table also passes 7 and -1 to see them refused.
  int32_t request;
  const char* device;  // by name, or null
  // Value for the environment variable, or null to unset it. "*" hits every device, other text the
  // devices whose name contains it: "an1" hits Vulkan1 and not Vulkan0.
  const char* dev_init_throw;
  // Matched in the same way against Metal device names: "M1" hits "Apple M1", "M2" does not.
  const char* metal_switch;
  transcribe_status status;
  // Compared only when the status is 0; the value in a failing row has no effect.
  int32_t primary_kind;
  // Names in the exact order expected; empty for a failing row, which must leave no backend
  // behind.
  std::vector<std::string> backends;
  // Level and text, each expected exactly once. The text may be just a part of the message.
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::string> absent;
};

TEST(DeviceSelection, ScriptedTable) {
  // Some rows are best read in pairs. With the CPU handle, request 0 leaves BLAS out and request 4
  // keeps it, while a GPU handle under request 0 brings BLAS along. With the init fault "*", auto
  // still ends on the CPU, but the CPU chosen by handle fails with status 8. The Metal switch
  // skips the device under auto, but only warns when request 2 asks for Metal.
  const std::vector<SelectionCase> cases = {
      {"discrete beats integrated, CPU last", {kIntegrated, kDiscrete, kCpu}, 0, nullptr, nullptr, nullptr, 0, 3,
       {"Vulkan1", "CPU"}, {{1, "fam: using vulkan backend: Vulkan1"}}, {"Vulkan0"}},
      {"CPU only", {kCpu}, 0, nullptr, nullptr, nullptr, 0, 1, {"CPU"}, {}, {"using cpu backend"}},
      {"request 1", {kDiscrete, kAccel, kCpu}, 1, nullptr, nullptr, nullptr, 0, 1, {"CPU"},
       {{1, "fam: using cpu backend (strict)"}}, {"accel"}},
      {"request 4", {kDiscrete, kAccel, kCpu}, 4, nullptr, nullptr, nullptr, 0, 1, {"BLAS", "CPU"},
       {{1, "fam: using cpu backend (with accel)"}, {1, "fam: using accel backend: BLAS"}}, {}},
      {"auto with accelerator", {kAccel, kDiscrete, kCpu}, 0, nullptr, nullptr, nullptr, 0, 3,
       {"Vulkan1", "BLAS", "CPU"}, {}, {}},
      {"request 7", {kCpu}, 7, nullptr, nullptr, nullptr, 1, 0, {},
       {{3, "fam: invalid transcribe_backend_request value 7"}}, {}},
      {"request -1", {kCpu}, -1, nullptr, nullptr, nullptr, 1, 0, {},
       {{3, "fam: invalid transcribe_backend_request value -1"}}, {}},
      {"request 5 picks CUDA over Vulkan", {kDiscrete, kCuda, kCpu}, 5, nullptr, nullptr, nullptr, 0, 4,
       {"CUDA0", "CPU"}, {{1, "fam: using cuda backend: CUDA0"}}, {}},
      {"request 3 without Vulkan", {kCuda, kCpu}, 3, nullptr, nullptr, nullptr, 8, 0, {},
       {{3, "fam: vulkan backend requested but not available"}}, {}},
      {"failing GPU init falls through", {{"Vulkan1", GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan", false}, kIntegrated, kCpu},
       0, nullptr, nullptr, nullptr, 0, 3, {"Vulkan0", "CPU"}, {}, {}},
      {"request 0 with the CPU handle", {kAccel, kCpu}, 0, "CPU", nullptr, nullptr, 0, 1, {"CPU"},
       {{1, "fam: using selected cpu device: CPU"}}, {}},
      {"request 4 with the CPU handle", {kAccel, kCpu}, 4, "CPU", nullptr, nullptr, 0, 1, {"BLAS", "CPU"}, {}, {}},
      {"request 0 with a GPU handle", {kDiscrete, kIntegrated, kAccel, kCpu}, 0, "Vulkan0", nullptr, nullptr, 0, 3,
       {"Vulkan0", "BLAS", "CPU"}, {{1, "fam: using selected vulkan device: Vulkan0"}}, {}},
      {"request 1 with a GPU handle", {kDiscrete, kCpu}, 1, "Vulkan1", nullptr, nullptr, 1, 0, {},
       {{3, "fam: selected vulkan device does not match requested cpu backend"}}, {}},
      {"accelerator handle as primary", {kAccel, kCpu}, 0, "BLAS", nullptr, nullptr, 1, 0, {},
       {{3, "fam: accelerator device BLAS cannot be a model primary"}}, {}},
      {"init fault: auto ends on the CPU", {kDiscrete, kAccel, kCpu}, 0, nullptr, "*", nullptr, 0, 1, {"CPU"},
       {{2, "fam: device \"Vulkan1\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"},
        {2, "fam: device \"BLAS\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"}},
       {}},
      {"init fault by name", {kDiscrete, kIntegrated, kCpu}, 0, nullptr, "an1", nullptr, 0, 3, {"Vulkan0", "CPU"},
       {{2, "fam: device \"Vulkan1\" init threw"}}, {"\"Vulkan0\" init threw"}},
      {"init fault: CPU handle fails", {kCpu}, 0, "CPU", "*", nullptr, 8, 1, {},
       {{3, "fam: failed to initialize selected device CPU"}}, {}},
      {"Metal switch skips under auto", {kMetal, kCpu}, 0, nullptr, nullptr, "*", 0, 1, {"CPU"},
       {{2, "fam: skipping Metal device \"Apple M1\": no simdgroup matrix multiply (pre-Apple7 GPU)"}}, {}},
      {"Metal switch keeps under request 2", {kMetal, kCpu}, 2, nullptr, nullptr, "M1", 0, 2, {"Apple M1", "CPU"},
       {{2, "fam: Metal device \"Apple M1\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
            "incorrect and very slow"}},
       {}},
      {"Metal switch naming another device", {kMetal, kCpu}, 0, nullptr, nullptr, "M2", 0, 2, {"Apple M1", "CPU"}, {},
       {"simdgroup"}},
      {"Metal handle with the switch", {kMetal, kCpu}, 2, "Apple M1", nullptr, "*", 0, 2, {"Apple M1", "CPU"},
       {{2, "fam: Metal device \"Apple M1\" has no simdgroup"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row sets or unsets both variables before it selects, so a value from the row before
    // cannot carry over.
    c.dev_init_throw ? setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", c.dev_init_throw, 1)
                     : unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
    c.metal_switch ? setenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", c.metal_switch, 1)
                   : unsetenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM");
    // A fresh capture for each row keeps the exact message counts free of earlier rows.
    testkit::LogCapture log;
    ScriptedSource source(c.devices);
    ModelDevices out;
    // No row requests 99, so the checks below prove that selection wrote the field itself.
    out.request = 99;
    ggml_backend_dev_t device = c.device ? source.by_name(c.device) : nullptr;
    EXPECT_EQ(transcribe::select_model_devices(source, c.request, device, "fam", out), c.status) << log.dump();
    EXPECT_EQ(source.names(out.backends), c.backends);
    // Finds backends that were started and then dropped without release: for the result Vulkan1
    // and CPU two may be live, and a forgotten Vulkan0 would make it three.
    EXPECT_EQ(source.live(), out.backends.size()) << "every other backend was released";
    if (c.status == 0) {
      EXPECT_EQ(out.request, c.request);
      EXPECT_EQ(out.primary_kind, c.primary_kind);
      ASSERT_NE(out.primary, nullptr);
      // The primary is the CPU for kind 1, else the first of the list.
      EXPECT_EQ(source.backend_name(out.primary), c.primary_kind == 1 ? std::string("CPU") : c.backends.front());
    }
    // A refused request value is not kept: the field falls back to 0, auto, so 7 and -1 both read
    // 0 afterwards.
    if (c.request < 0 || c.request > 6) {
      EXPECT_EQ(out.request, 0);
    }
    for (const auto& [level, text] : c.messages) EXPECT_EQ(log.count(level, text), 1u) << text << "\n" << log.dump();
    for (const auto& text : c.absent) EXPECT_EQ(log.count(-1, text), 0u) << text << "\n" << log.dump();
  }
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // run after this one.
  unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
  unsetenv("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM");
}

// Which backends a scheduler computes with, by request, matrix type and
// thread count, with and without BLAS installed. "B": BLAS beside the CPU,
// "C": the CPU alone, "G": the GPU with BLAS and the CPU; one letter for
// each of 1, 2, 4 and 8 threads.
TEST(DeviceSelection, SchedulerBackendsTable) {
  struct Case {
    const char* what;
    int32_t request;
    const char* device;
    bool blas;
    ggml_type matrix;
    // Position i belongs to threads[i]: "BBBC" means BLAS at 1, 2 and 4 threads and the CPU alone
    // at 8.
    const char* by_threads;
  };
  const Case cases[] = {
      {"auto, F32", 0, nullptr, true, GGML_TYPE_F32, "BBBC"},
      {"auto, F16", 0, nullptr, true, GGML_TYPE_F16, "BBBC"},
      {"auto, Q8_0", 0, nullptr, true, GGML_TYPE_Q8_0, "CCCC"},
      {"auto, F16, no BLAS", 0, nullptr, false, GGML_TYPE_F16, "CCCC"},
      {"request 4, F32", 4, nullptr, true, GGML_TYPE_F32, "BBBC"},
      {"request 4, F16", 4, nullptr, true, GGML_TYPE_F16, "BBBC"},
      {"request 4, Q8_0", 4, nullptr, true, GGML_TYPE_Q8_0, "CCCC"},
      {"request 4, F32, no BLAS", 4, nullptr, false, GGML_TYPE_F32, "CCCC"},
      {"request 1, F16", 1, nullptr, true, GGML_TYPE_F16, "CCCC"},
      {"CPU handle, request 4, F16", 4, "CPU", true, GGML_TYPE_F16, "BBBC"},
      {"CPU handle, request 4, Q8_0", 4, "CPU", true, GGML_TYPE_Q8_0, "CCCC"},
      {"CPU handle, request 0, F16", 0, "CPU", true, GGML_TYPE_F16, "CCCC"},
      {"CPU handle, request 4, F16, no BLAS", 4, "CPU", false, GGML_TYPE_F16, "CCCC"},
      {"GPU handle, F16", 0, "Vulkan1", true, GGML_TYPE_F16, "GGGG"},
      {"GPU handle, Q8_0", 0, "Vulkan1", true, GGML_TYPE_Q8_0, "GGGG"},
  };
  const std::map<char, std::vector<std::string>> lists = {
      {'B', {"BLAS", "CPU"}}, {'C', {"CPU"}}, {'G', {"Vulkan1", "BLAS", "CPU"}}};
  // On a machine of 8 processors: the accelerators up to 4 threads.
  const int threads[] = {1, 2, 4, 8};
  testkit::LogCapture log;
  for (const Case& c : cases) {
    // A machine without a GPU, unless the case names the GPU.
    const bool gpu = c.device != nullptr && std::string(c.device) == "Vulkan1";
    // Built per case in the order GPU, BLAS, CPU, with the CPU always present.
    std::vector<ScriptedDevice> devices;
    if (gpu) devices.push_back(kDiscrete);
    if (c.blas) devices.push_back(kAccel);
    devices.push_back(kCpu);
    ScriptedSource source(devices);
    ModelDevices out;
    ggml_backend_dev_t device = c.device ? source.by_name(c.device) : nullptr;
    // Selection runs once per case and its result serves all four thread counts, since the thread
    // count matters only when the scheduler's backends are picked. A failure ends the test, as the
    // checks below need a filled result.
    ASSERT_EQ(transcribe::select_model_devices(source, c.request, device, "fam", out), 0) << c.what;
    const bool quantized = ggml_is_quantized(c.matrix);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads[i]) + " threads");
      // The processor count is passed as 8, so the result does not depend on the machine that runs
      // the test.
      EXPECT_EQ(source.names(transcribe::scheduler_backends(out, quantized, threads[i], 8)), lists.at(c.by_threads[i]));
      // False for 'G' although BLAS is in that list: the function answers for a CPU primary, and
      // the thread limit does not thin out a GPU's list.
      EXPECT_EQ(transcribe::cpu_accelerators_used(out, quantized, threads[i], 8), c.by_threads[i] == 'B');
    }
  }
}

// The limit is half the processors rounded down, but at least one: 3 processors allow 1 thread, 16
// allow 8. Thread count 0 is resolved first, so on 16 processors it becomes 8 and BLAS stays,
// while on 8 processors it also becomes 8, above the limit of 4.
TEST(DeviceSelection, AcceleratorsUpToHalfTheProcessors) {
  testkit::LogCapture log;
  ScriptedSource source({kAccel, kCpu});
  ModelDevices out;
  ASSERT_EQ(transcribe::select_model_devices(source, 0, nullptr, "fam", out), 0);
  struct Case {
    int usable, threads;
    bool used;
  };
  // Thread count 0 is the session default: every processor up to eight.
  const Case cases[] = {{1, 1, true},  {1, 0, true},  {1, 2, false}, {2, 1, true},  {2, 2, false},
                        {2, 0, false}, {3, 1, true},  {3, 2, false}, {4, 2, true},  {4, 3, false},
                        {8, 4, true},  {8, 5, false}, {8, 0, false}, {16, 8, true}, {16, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.usable) + " processors, " + std::to_string(c.threads) + " threads");
    EXPECT_EQ(transcribe::cpu_accelerators_used(out, false, c.threads, c.usable), c.used);
    // Two backends are BLAS and the CPU, one is the CPU alone, so both functions must reach the
    // same decision.
    EXPECT_EQ(transcribe::scheduler_backends(out, false, c.threads, c.usable).size(), c.used ? 2u : 1u);
  }
  // By default the limit follows the processors this process may run on.
  const int limit = transcribe::accel_max_threads(transcribe::usable_cpu_count());
  // Without the last argument the count comes from the machine, so the test computes the limit the
  // same way and checks both sides of it.
  EXPECT_TRUE(transcribe::cpu_accelerators_used(out, false, limit));
  EXPECT_FALSE(transcribe::cpu_accelerators_used(out, false, limit + 1));
}

// Covers a handle that belongs to no listed device, then the mapping from device type and registry
// name to a kind.
TEST(DeviceSelection, UnregisteredHandleAndKinds) {
  testkit::LogCapture log;
  ScriptedSource source({kDiscrete, kCpu});
  // Its address is non-null but equal to no handle of the source, so selection must refuse it with
  // status 1.
  int foreign = 0;
  ModelDevices out;
  EXPECT_EQ(transcribe::select_model_devices(source, 0, reinterpret_cast<ggml_backend_dev_t>(&foreign), "fam", out), 1);
  EXPECT_EQ(log.count(3, "fam: device handle is not registered with this runtime"), 1u);

  // For GPU and integrated types the registry name decides the kind. The last three carry names
  // that would mislead: an accelerator stays 7 and a CPU stays 1 whatever the registry, and the
  // META type gives 0 despite "Vulkan".
  ScriptedSource kinds({{"a", GGML_BACKEND_DEVICE_TYPE_GPU, "Metal"},
                        {"b", GGML_BACKEND_DEVICE_TYPE_IGPU, "ROCm"},
                        {"c", GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL"},
                        {"d", GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL"},
                        {"e", GGML_BACKEND_DEVICE_TYPE_ACCEL, "Vulkan"},
                        {"f", GGML_BACKEND_DEVICE_TYPE_CPU, "BLAS"},
                        {"g", GGML_BACKEND_DEVICE_TYPE_META, "Vulkan"}});
  const int32_t want[] = {2, 5, 6, 8, 7, 1, 0};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(transcribe::backend_kind_of_device(kinds, kinds.handle(i)), want[i]) << i;
}

}  // namespace
