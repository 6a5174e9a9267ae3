// Tensor dumps. The folder is read once per process, so each case runs in
// a process of its own with TRANSCRIBE_DUMP_DIR set by ctest.
#include "dump.hpp"

#include "kit/engine/fake_family.hpp"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace transcribe;

// A file that can't be opened yields an empty string instead of an error, so a dump that was not
// written shows up as a failed text comparison in the caller.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives a case an empty, active dump folder. DumpInactive needs dump_init() to return false, so it
// can't share a process with the cases built on this fixture.
class DumpFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
    // Has to come before the assignment, because building a path from a null pointer is undefined.
    // A fatal failure in SetUp also makes gtest skip the test body.
    ASSERT_NE(dir, nullptr);
    folder = dir;
    // Deletes whatever the folder holds, so the variable must name a folder used for nothing else.
    // Leftovers from an earlier run would break the count of zero files and could pass for fresh
    // dumps.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Capturing starts before dump_init() because the banner is printed inside that call.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dump_init());
    const std::string banner = testing::internal::GetCapturedStderr();
    // Only the first call of the process announces the folder.
    if (!banner.empty()) {
      EXPECT_EQ(banner, "transcribe-debug: dumping tensors to " + folder.string() + "\n");
    }
  }
  // Looks at the folder's top level without descending, which is where the dumps of these cases
  // land.
  size_t file_count() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  fs::path folder;
};

TEST(DumpInactive, WritesAndPrintsNothing) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(dump_init());
  EXPECT_FALSE(dump_active());
  const float v[2] = {1, 2};
  const int64_t shape[1] = {2};
  dump_push_prefix("p.");
  dump_host_f32("x", v, 2, shape, 1, nullptr);
  // With dumping active the same null tensor produces an error message, as the refusal test shows.
  // Silence here means that the activity check comes before the argument checks.
  dump_tensor("x", nullptr, nullptr);
  dump_pop_prefix();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(DumpFolder, HostArrayWithPrefixAndStage) {
  const float v[6] = {1.5f, -2.0f, 3.0f, 0.25f, 4.0f, -0.5f};
  const int64_t shape[2] = {2, 3};
  dump_push_prefix("s1.");
  // The prefix is joined to the name without a separator of its own: "s1." and "enc.out" give the
  // stem "s1.enc.out", used for both files and for the JSON name.
  dump_host_f32("enc.out", v, 6, shape, 2, "encoder.out");
  dump_pop_prefix();
  // Six floats of 4 bytes make 24, so the data file carries no header or padding.
  EXPECT_EQ(fs::file_size(folder / "s1.enc.out.f32"), 24u);
  std::ifstream data(folder / "s1.enc.out.f32", std::ios::binary);
  float back[6];
  data.read(reinterpret_cast<char*>(back), sizeof back);
  // Exact comparison is right here, since the floats travel as raw bytes and are not converted to
  // text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], v[i]);
  char mean[32];
  // The values sum to 6.25, and 6.25 / 6 prints as 1.04166667 with nine significant digits. Using
  // the same format as the dump avoids a hand-rounded literal.
  std::snprintf(mean, sizeof mean, "%.9g", (1.5 - 2.0 + 3.0 + 0.25 + 4.0 - 0.5) / 6.0);
  // Comparing the whole text pins the order of the keys, the indentation and the final line break,
  // which a search for fragments would miss.
  EXPECT_EQ(read_text(folder / "s1.enc.out.json"),
            std::string("{\n"
                        "  \"name\": \"s1.enc.out\",\n"
                        "  \"stage\": \"encoder.out\",\n"
                        "  \"shape\": [2, 3],\n"
                        "  \"dtype\": \"f32\",\n"
                        "  \"layout\": \"row-major\",\n"
                        "  \"min\": -2,\n"
                        "  \"max\": 4,\n"
                        "  \"mean\": ") +
                mean +
                ",\n"
                "  \"source\": { \"kind\": \"cpp\" }\n"
                "}\n");
}

TEST_F(DumpFolder, GraphTensorShapeOutermostFirstAndNameWithoutPrefix) {
  testkit::init_cpu_only_backends();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // The last field is no_alloc: the context holds tensor headers and no data, so the values can be
  // set only after the backend buffer has been allocated below.
  ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  // ggml lists the innermost dimension first, so ne is {3, 2, 1, 1}. The dump is expected to
  // reverse it and drop the outer ones, giving [2, 3].
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 2, 1, 1);
  ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  const float v[6] = {0, 1, 2, 3, 4, 5};
  ggml_backend_tensor_set(t, v, 0, sizeof v);
  dump_push_prefix("s1.");
  dump_tensor("enc.out", t, nullptr);
  // Capturing starts after the successful dump, so the text holds just the refusal of the F16
  // tensor.
  testing::internal::CaptureStderr();
  dump_tensor("half", h, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  dump_pop_prefix();
  const std::string json = read_text(folder / "s1.enc.out.json");
  // Unlike dump_host_f32, a graph tensor keeps its bare name in the JSON, while the file names
  // still carry the prefix.
  EXPECT_NE(json.find("  \"name\": \"enc.out\",\n"), std::string::npos) << json;
  EXPECT_NE(json.find("  \"shape\": [2, 3],\n"), std::string::npos) << json;
  EXPECT_EQ(json.find("stage"), std::string::npos);
  EXPECT_EQ(fs::file_size(folder / "s1.enc.out.f32"), 24u);
  EXPECT_EQ(err, std::string("transcribe-debug: dump_tensor(\"half\"): only fp32 supported, got ") +
                     ggml_type_name(GGML_TYPE_F16) + "\n");
  // The buffer was allocated on the CPU backend, so it is released before that backend.
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST_F(DumpFolder, UnsafeNamesAndBadShapesAreRefused) {
  const float v[4] = {1, 2, 3, 4};
  const int64_t shape[2] = {2, 2};
  const int64_t zero[2] = {2, 0};
  struct Case {
    const char* prefix;
    const char* name;
    const int64_t* shape;
    const char* message;
  };
  // Separators, line breaks and a missing name are refused, and so is a harmless name behind a bad
  // prefix. In that case the message quotes the name without the prefix, here "x".
  const Case cases[] = {
      {nullptr, "a/b", shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"},
      {nullptr, "a\nb", shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"a\nb\"\n"},
      {nullptr, "a\\b", shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"a\\b\"\n"},
      {nullptr, nullptr, shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"(null)\"\n"},
      {"../", "x", shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"x\"\n"},
      {"p\n", "x", shape, "transcribe-debug: dump_host_f32: rejecting unsafe name \"x\"\n"},
      {nullptr, "x", zero, "transcribe-debug: dump_host_f32(\"x\"): non-positive shape[1]=0\n"},
      {nullptr, "x", nullptr, "transcribe-debug: dump_host_f32(\"x\"): missing shape\n"},
  };
  for (const Case& c : cases) {
    if (c.prefix != nullptr) dump_push_prefix(c.prefix);
    testing::internal::CaptureStderr();
    dump_host_f32(c.name, v, 4, c.shape, 2, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    // A prefix left on the stack would spoil the later rows: "../" would turn the shape cases into
    // name refusals.
    if (c.prefix != nullptr) dump_pop_prefix();
  }
  testing::internal::CaptureStderr();
  // The shape 2 × 2 promises 4 values and the caller passes 3, so the dump is refused before it
  // could describe data that isn't there.
  dump_host_f32("x", v, 3, shape, 2, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: dump_host_f32(\"x\"): shape product 4 != n_elem 3\n");
  testing::internal::CaptureStderr();
  dump_host_f32("x", nullptr, 4, shape, 2, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: dump_host_f32(\"x\"): null data or zero elements\n");
  testing::internal::CaptureStderr();
  // The name is bad as well, yet the message is about the tensor, which fixes the order of the two
  // checks.
  dump_tensor("x/y", nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "transcribe-debug: dump_tensor(\"x/y\"): null tensor\n");
  // A refusal must come before either file of the pair is opened, so nothing half-written may
  // remain.
  EXPECT_EQ(file_count(), 0u);
}

TEST_F(DumpFolder, NanLeavesMinMaxFiniteAndMeanNull) {
  const float v[3] = {1.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f};
  const int64_t shape[1] = {3};
  dump_host_f32("nan", v, 3, shape, 1, "");
  const std::string json = read_text(folder / "nan.json");
  // The NaN is skipped for the extremes, so {1, NaN, -3} gives -3 and 1. It does spoil the mean,
  // which becomes null because JSON has no NaN literal.
  EXPECT_NE(json.find("  \"min\": -3,\n  \"max\": 1,\n  \"mean\": null,\n"), std::string::npos) << json;
  EXPECT_EQ(json.find("stage"), std::string::npos);
}

// Marks the end of a chain of two views and expects the flag on the middle view as well as on the
// tensor that owns the data. Flags live in the tensor header, so no buffer is needed.
TEST_F(DumpFolder, MarkOutputReachesTheViewedTensor) {
  ggml_init_params p{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* base = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
  ggml_tensor* view = ggml_view_1d(ctx, base, 4, 0);
  ggml_tensor* view2 = ggml_view_1d(ctx, view, 2, 0);
  dump_mark_output(view2);
  dump_mark_output(nullptr);
  EXPECT_TRUE(view2->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(view->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(base->flags & GGML_TENSOR_FLAG_OUTPUT);
  ggml_free(ctx);
}

}  // namespace
