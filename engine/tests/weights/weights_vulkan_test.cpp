// Weight storage on the software Vulkan device: nothing is mapped, and a
// tensor larger than the staging block is uploaded in pieces.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/log_capture.hpp"
#include "weight_storage.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VulkanWeights, CopiedThroughStagingBlocks) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::TempFolder dir;
  testkit::FakeFamily family;
  testkit::fake_script() = {};
  testkit::fake_script().place_weights = true;
  testkit::fake_script().promote_f16 = {"small"};
  testkit::GgufBuilder b;
  const int64_t n = (int64_t{17} << 20) / 4 + 123;  // larger than 16 MiB
  b.str("general.architecture", "fake").tensor("big", GGML_TYPE_F32, {n}, 5).tensor("small", GGML_TYPE_F16, {64}, 6);
  const std::string path = b.write(dir.file("big.gguf")).string();
  transcribe_load_params params;
  transcribe_load_params_init(&params);
  params.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  transcribe_model* model = nullptr;
  ASSERT_EQ(family.load(path, &params, &model), 0) << log.dump();
  auto* m = static_cast<testkit::FakeModel*>(model);
  EXPECT_EQ(m->devices.primary_kind, transcribe::kKindVulkan);
  EXPECT_EQ(m->storage.mapped_buffer(), nullptr);
  EXPECT_TRUE(log.has(1, "(device keeps weights in its own memory)")) << log.dump();
  std::vector<float> got(static_cast<size_t>(n));
  ggml_backend_tensor_get(m->tensors["big"], got.data(), 0, got.size() * sizeof(float));
  EXPECT_EQ(got, b.stored_values("big"));
  // Promotion is for a CPU primary only.
  EXPECT_EQ(m->tensors["small"]->type, GGML_TYPE_F16);
  EXPECT_EQ(m->promoted_buffer, nullptr);
  transcribe_model_free(model);
}

}  // namespace
