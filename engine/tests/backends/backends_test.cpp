// Backend registration: the allowed-backend mask (fixed once per process),
// TRANSCRIBE_BACKENDS, and where backend modules are searched for. Each case
// runs in its own process; cases that need no GPU use the CPU-only mask or
// GGML_DISABLE_VULKAN, so Vulkan is never started here.
#include "backends.hpp"
#include "kit/engine/log_capture.hpp"
#include "transcribe.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// Root of the planted modules; the cases use its cwd, blas, base and zendnn subfolders.
const fs::path kPlanted = PLANTED_ROOT;

// The initialiser must come first, since it sets the struct_size that the entry checks. A null dir
// asks for no extra folder, which differs from an empty string: BadFolders expects 1 for that.
transcribe_status init_with_mask(uint32_t mask, const char* dir = nullptr) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = mask;
  params.backend_dir = dir;
  return transcribe_init_backends_ex(&params);
}

// The devices that the CPU mask registers by default: the CPU, and BLAS
// beside it where ggml's folder holds its module.
int32_t default_devices() {
  // An array of one, because best_module_path searches a list of folders. It returns an empty path
  // when no module fits, which gives one device here instead of two.
  const fs::path ggml[] = {TRANSCRIBE_GGML_BACKEND_DIR};
  return transcribe::best_module_path(ggml, "blas").empty() ? 1 : 2;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A fresh folder under the test's temporary folder, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "engine-backends-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The markers that planted modules leave when they are opened.
struct Markers : TempDir {
  // The base class has already made the folder when this runs. Construct a Markers before the
  // first registration, or modules opened earlier leave no trace in it.
  Markers() { setenv("VOCARIN_PLANTED_MARKERS", path.c_str(), 1); }
  // A marker is named after the planted subfolder and the module, such as blas_libggml-blas-five.
  bool opened(const std::string& name) const { return fs::exists(path / name); }
  size_t count() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator())); }
  // Empties the folder but keeps it, as the environment variable still points there.
  void clear() const {
    for (const auto& e : fs::directory_iterator(path)) fs::remove(e.path());
  }
};

TEST(BackendMask, Tables) {
  // Names match in any case and are split at commas, spaces and tabs, so "Metal,CUDA\trocm" gives
  // 0x2 + 0x8 + 0x10 = 0x1A. An unknown name sets the flag but does not discard the valid ones
  // beside it, and "cpus" shows that a prefix is not enough.
  const struct {
    const char* value;
    uint32_t mask;
    bool unknown;
  } parse_cases[] = {
      {"VuLkAn", 0x4, false},          {"cpu,bogus", 0x1, true},         {"vulkan bogus", 0x4, true},
      {", \t ,", 0x0, false},          {"all", 0xFFFFFFFF, false},       {"Metal,CUDA\trocm", 0x1A, false},
      {"other", 0x80000000, false},    {"cpus", 0x0, true},              {"", 0x0, false},
  };
  for (const auto& c : parse_cases) {
    // Starts as the opposite of the expected value, so the parser must write the flag in both
    // outcomes.
    bool unknown = !c.unknown;
    EXPECT_EQ(transcribe::parse_backends_value(c.value, &unknown), c.mask) << c.value;
    EXPECT_EQ(unknown, c.unknown) << c.value;
  }
  EXPECT_EQ(transcribe::allowed_backend_list(0x1), "cpu");
  // The CPU is listed even when its bit is clear. For the same reason 0xFFFFFFFE, which lacks just
  // that bit, reads as "all" below.
  EXPECT_EQ(transcribe::allowed_backend_list(0x4), "cpu,vulkan");
  EXPECT_EQ(transcribe::allowed_backend_list(0x8000001E), "cpu,metal,vulkan,cuda,rocm,other");
  EXPECT_EQ(transcribe::allowed_backend_list(0xFFFFFFFE), "all");

  // These are the names backends register under, not the words of the environment variable. BLAS
  // and zendnn count as CPU, and "hip" maps to 0x10, while "rocm" falls to the other bit although
  // the parser above reads it as 0x10.
  const struct {
    const char* name;
    uint32_t bit;
  } name_cases[] = {
      {"cpu", 0x1},     {"CPU", 0x1},     {"BLAS", 0x1},    {"zendnn", 0x1},        {"Metal", 0x2},
      {"vulkan", 0x4},  {"cuda", 0x8},    {"hip", 0x10},    {"rocm", 0x80000000},   {"external", 0x80000000},
      {"cpux", 0x80000000}, {nullptr, 0x80000000},
  };
  for (const auto& c : name_cases)
    EXPECT_EQ(transcribe::backend_bit_of_name(c.name), c.bit) << (c.name ? c.name : "(null)");
  // Without TRANSCRIBE_BACKENDS the CPU is still always allowed.
  EXPECT_EQ(transcribe::effective_backend_mask(0), 0x1u);
}

TEST(BackendMask, ShortStruct) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  // Less than the 24 bytes that the initialiser records; the call must refuse it with 14 rather
  // than fill the gap with defaults.
  params.struct_size = 19;
  EXPECT_EQ(transcribe_init_backends_ex(&params), 14);
  // Nothing was registered and nothing fixed.
  EXPECT_EQ(transcribe::backend_mask_word() & transcribe::kMaskFixedBit, 0u);
}

TEST(BackendMask, FromEnvironment) {
  testkit::LogCapture log;
  // The expected masks come from the environment as hexadecimal text. If one is unset, std::stoul
  // throws and the case fails instead of comparing against zero.
  const uint32_t requested = static_cast<uint32_t>(std::stoul(env_or_empty("EXPECT_REQUESTED"), nullptr, 16));
  const uint32_t effective = static_cast<uint32_t>(std::stoul(env_or_empty("EXPECT_EFFECTIVE"), nullptr, 16));
  // Holds just the list of backends still allowed, which is placed into the full message below;
  // when empty, no message is expected.
  const std::string warning = env_or_empty("EXPECT_WARNING");
  EXPECT_EQ(transcribe::effective_backend_mask(requested), effective);
  if (warning.empty()) {
    EXPECT_EQ(log.count(-1, "TRANSCRIBE_BACKENDS"), 0u) << log.dump();
  } else {
    const std::string text = "TRANSCRIBE_BACKENDS='" + env_or_empty("TRANSCRIBE_BACKENDS") +
                             "': unknown backend name(s) ignored; it now allows: " + warning +
                             " (valid: cpu, metal, vulkan, cuda, rocm, other, all)";
    EXPECT_EQ(log.count(3, text), 1u) << log.dump();
  }
  // Parsed once: a second call logs nothing more.
  EXPECT_EQ(transcribe::effective_backend_mask(requested), effective);
  EXPECT_LE(log.count(-1, "TRANSCRIBE_BACKENDS"), 1u);
}

TEST(BackendMask, CpuMaskVetoesVulkan) {
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0x1), 0) << log.dump();
  EXPECT_EQ(log.count(4, "backend 'vulkan' not registered: excluded by allowed-backend mask"), 1u) << log.dump();
  ASSERT_EQ(transcribe_device_count(), default_devices());
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  // Index 0 must be the CPU even where BLAS is registered beside it.
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 0);
  EXPECT_STREQ(info.name, "CPU");
  EXPECT_STREQ(info.backend, "cpu");
}

TEST(BackendMask, FixedAfterInit) {
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0x1), 0);
  EXPECT_NE(transcribe::backend_mask_word() & transcribe::kMaskFixedBit, 0u);
  EXPECT_EQ(init_with_mask(0x1), 0);
  // The CPU bit is always added, so 0x0 becomes 0x1 and matches the fixed mask.
  EXPECT_EQ(init_with_mask(0x0), 0);  // same effective mask
  EXPECT_EQ(init_with_mask(0xFFFFFFFF), 8);
  EXPECT_EQ(log.count(3,
                      "transcribe_init_backends_ex: allowed-backend mask is already fixed at 0x00000001 "
                      "(backends were registered earlier in this process); cannot change it to 0xffffffff"),
            1u)
      << log.dump();
}

TEST(BackendMask, DeviceQueryFixesAll) {
  testkit::LogCapture log;
  // Read before anything registers: the low 32 bits are all set and the fixed bit, which lies
  // above them, is clear.
  EXPECT_EQ(transcribe::backend_mask_word(), 0xFFFFFFFFull);
  // Counting devices registers the backends and thereby fixes the default mask, so a later
  // narrower request fails.
  EXPECT_GE(transcribe_device_count(), 1);
  EXPECT_EQ(transcribe::backend_mask_word(), 0xFFFFFFFFull | transcribe::kMaskFixedBit);
  EXPECT_EQ(init_with_mask(0xFFFFFFFF), 0);
  EXPECT_EQ(init_with_mask(0x1), 8);
  EXPECT_EQ(log.count(3, "cannot change it to 0x00000001"), 1u) << log.dump();
}

TEST(ModuleSearch, CurrentFolderNeverOpened) {
  Markers markers;
  TempDir cwd;
  // The planted file carries a CPU variant's name, so a search of the current folder would take it
  // for a candidate.
  fs::copy_file(kPlanted / "cwd" / "libggml-cpu-planted.so", cwd.path / "libggml-cpu-planted.so");
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0x1), 0) << log.dump();
  // No marker means the module was not even opened, which is stronger than its not being
  // registered.
  EXPECT_EQ(markers.count(), 0u);
  ASSERT_EQ(transcribe_device_count(), default_devices());
  // The real CPU module was registered, from ggml's folder (and BLAS beside
  // it where installed).
  EXPECT_TRUE(transcribe::backend_registered("cpu"));
  EXPECT_EQ(log.count(1, std::string("loaded CPU backend from ") + TRANSCRIBE_GGML_BACKEND_DIR), 1u) << log.dump();
  // One message naming the folder is expected for each registered device.
  EXPECT_EQ(log.count(1, TRANSCRIBE_GGML_BACKEND_DIR), static_cast<size_t>(default_devices())) << log.dump();
  // Leaves the temporary folder before its destructor deletes it.
  ASSERT_EQ(chdir("/"), 0);
}

TEST(ModuleSearch, BestModule) {
  Markers markers;
  const fs::path blas[] = {kPlanted / "blas"};
  // The nine variant wins over five and zero; the markers below show that the losers were opened
  // too.
  EXPECT_EQ(transcribe::best_module_path(blas, "blas"), kPlanted / "blas" / "libggml-blas-nine.so");
  EXPECT_TRUE(markers.opened("blas_libggml-blas-five"));
  EXPECT_TRUE(markers.opened("blas_libggml-blas-zero"));
  const fs::path base[] = {kPlanted / "base"};
  // With no better variant in the folder, the plain base name is chosen.
  EXPECT_EQ(transcribe::best_module_path(base, "blas"), kPlanted / "base" / "libggml-blas.so");
  EXPECT_EQ(transcribe::best_module_path(base, "cuda"), fs::path());
  // ggml's folder: a CPU variant, and the Vulkan module by its base name.
  const fs::path ggml[] = {TRANSCRIBE_GGML_BACKEND_DIR};
  const fs::path cpu = transcribe::best_module_path(ggml, "cpu");
  // Which variant wins depends on the processor, so just the prefix is checked.
  EXPECT_TRUE(cpu.filename().string().starts_with("libggml-cpu-")) << cpu;
  EXPECT_EQ(transcribe::best_module_path(ggml, "vulkan").filename(), "libggml-vulkan.so");
}

TEST(ModuleSearch, ExplicitScanOnce) {
  Markers markers;
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0x1), 0);
  log.clear();
  // A name that no default registration takes, so that the scan opens every
  // candidate of it.
  const std::string dir = (kPlanted / "zendnn").string();
  // The scan succeeds although none of the opened modules is registered.
  EXPECT_EQ(transcribe::transcribe_init_backends(dir.c_str()), 0) << log.dump();
  EXPECT_TRUE(markers.opened("zendnn_libggml-zendnn-five"));
  EXPECT_TRUE(markers.opened("zendnn_libggml-zendnn-nine"));
  EXPECT_TRUE(markers.opened("zendnn_libggml-zendnn-zero"));
  const int32_t n = default_devices();
  EXPECT_EQ(transcribe_device_count(), n);
  EXPECT_FALSE(transcribe::backend_registered("zendnn"));
  EXPECT_EQ(log.count(1, "transcribe_init_backends: " + std::to_string(n) + " compute device(s) registered after scanning " +
                             dir + (n == 2 ? ": CPU, BLAS" : ": CPU")),
            1u)
      << log.dump();

  // The first scan left its markers behind; without clearing them the zero counts below could not
  // show that nothing was reopened.
  markers.clear();
  log.clear();
  // The same folder again, also spelt differently: nothing opened or logged.
  const std::string again = (kPlanted / "zendnn" / ".." / "zendnn").string();
  EXPECT_EQ(transcribe::transcribe_init_backends(again.c_str()), 0);
  EXPECT_EQ(markers.count(), 0u);
  EXPECT_TRUE(log.messages().empty()) << log.dump();
  // Through the C entry as well.
  EXPECT_EQ(init_with_mask(0x1, dir.c_str()), 0);
  EXPECT_EQ(markers.count(), 0u);
}

TEST(ModuleSearch, BackendPathOnlyAbsolute) {
  Markers markers;
  // Two scan folders are needed because a folder scanned before is skipped, and the second call
  // must do its work again.
  TempDir cwd, first, second;
  fs::copy_file(kPlanted / "cwd" / "libggml-cpu-planted.so", cwd.path / "libggml-cpu-planted.so");
  ASSERT_EQ(chdir(cwd.path.c_str()), 0);
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0xFFFFFFFF), 0);

  // The name would resolve in the current folder, where the file does exist, so an absent marker
  // shows that the path was refused and not merely missing.
  setenv("GGML_BACKEND_PATH", "libggml-cpu-planted.so", 1);
  EXPECT_EQ(transcribe::transcribe_init_backends(first.path.c_str()), 0);
  EXPECT_EQ(markers.count(), 0u);
  EXPECT_EQ(log.count(2, "GGML_BACKEND_PATH=libggml-cpu-planted.so is not an absolute path; ignored"), 1u)
      << log.dump();

  const std::string absolute = (cwd.path / "libggml-cpu-planted.so").string();
  setenv("GGML_BACKEND_PATH", absolute.c_str(), 1);
  EXPECT_EQ(transcribe::transcribe_init_backends(second.path.c_str()), 0);
  // The same file is opened once its path is absolute, yet the device count stays as it was.
  EXPECT_TRUE(markers.opened("cwd_libggml-cpu-planted"));
  EXPECT_EQ(transcribe_device_count(), default_devices());
  unsetenv("GGML_BACKEND_PATH");
  ASSERT_EQ(chdir("/"), 0);
}

TEST(ModuleSearch, GgmlFolderAddsNoSecondCpu) {
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(0x1), 0);
  ASSERT_EQ(transcribe_device_count(), default_devices());
  EXPECT_EQ(transcribe::transcribe_init_backends(TRANSCRIBE_GGML_BACKEND_DIR), 0) << log.dump();
  EXPECT_EQ(transcribe_device_count(), default_devices());
  // Once from the default registration and once from the explicit scan of the same folder.
  EXPECT_EQ(log.count(4, "backend 'vulkan' not registered"), 2u) << log.dump();
}

TEST(ModuleSearch, BadFolders) {
  testkit::LogCapture log;
  TempDir dir;
  const std::string missing = (dir.path / "missing").string();
  // An existing path that is no directory must give the same 3 as a missing one.
  const std::string file = (dir.path / "file").string();
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_EQ(transcribe::transcribe_init_backends(nullptr), 1);
  EXPECT_EQ(transcribe::transcribe_init_backends(""), 1);
  EXPECT_EQ(transcribe::transcribe_init_backends(missing.c_str()), 3);
  EXPECT_EQ(log.count(3, "transcribe_init_backends: " + missing + " is not an existing directory"), 1u);
  EXPECT_EQ(transcribe::transcribe_init_backends(file.c_str()), 3);
  // The C entry passes on the folder's error even though the mask itself is acceptable.
  EXPECT_EQ(init_with_mask(0x1, missing.c_str()), 3);
  EXPECT_EQ(init_with_mask(0x1, ""), 1);
}

}  // namespace
