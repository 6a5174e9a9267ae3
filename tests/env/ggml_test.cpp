// ggml works the way the engine will use it: backend modules are loaded from
// ggml's packaged folder, devices are listed, and a small matrix product
// computed on each device matches a naive reference.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#ifndef VOCARIN_GGML_BACKEND_DIR
#error "VOCARIN_GGML_BACKEND_DIR must name ggml's backend folder"
#endif

namespace {

// Checks ggml devices by running one small matrix product on each and comparing it with a plain
// triple loop. Both tests load the backend modules first, because the device lookup walks ggml's
// process-wide registry and finds only what has been registered by then. The static local makes
// that load happen once per process, however many tests ask for it. The device found then goes
// through the shared reference check, which builds, runs and frees its own backend.
void load_backends_once() {
  static const bool loaded = [] {
    ggml_backend_load_all_from_path(VOCARIN_GGML_BACKEND_DIR);
    return true;
  }();
  (void)loaded;
}

// Gives the first device in registry order whose type matches and whose name starts with the
// prefix; rfind with position 0 tests only the start of the name.
ggml_backend_dev_t find_device(enum ggml_backend_dev_type type, const std::string& prefix) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) == type &&
        std::string(ggml_backend_dev_name(dev)).rfind(prefix, 0) == 0)
      return dev;
  }
  return nullptr;
}

// C = A·Bᵀ in ggml's convention: mul_mat(a[K×M], b[K×N]) gives [M×N].
std::vector<float> mul_mat_on(ggml_backend_dev_t dev, int K, int M, int N,
                              const std::vector<float>& a, const std::vector<float>& b) {
  ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
  EXPECT_NE(backend, nullptr) << "cannot start " << ggml_backend_dev_name(dev);
  if (backend == nullptr) return {};
  // The final true is no_alloc: the context holds only tensor and graph bookkeeping, so its size
  // counts overheads and no matrix data.
  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* ta = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
  ggml_tensor* tb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* tc = ggml_mul_mat(ctx, ta, tb);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, tc);
  // Gives all three tensors memory on the device; it has to come after they are defined and before
  // any data is set.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  EXPECT_NE(buf, nullptr);
  ggml_backend_tensor_set(ta, a.data(), 0, ggml_nbytes(ta));
  ggml_backend_tensor_set(tb, b.data(), 0, ggml_nbytes(tb));
  EXPECT_EQ(ggml_backend_graph_compute(backend, graph), GGML_STATUS_SUCCESS);
  std::vector<float> out(size_t(M) * N);
  ggml_backend_tensor_get(tc, out.data(), 0, ggml_nbytes(tc));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(backend);
  return out;
}

void expect_matches_reference(ggml_backend_dev_t dev) {
  // Three different sizes, so swapped dimensions cannot pass unnoticed.
  const int K = 7, M = 5, N = 3;
  std::vector<float> a(size_t(K) * M), b(size_t(K) * N);
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(std::sin(0.37 * double(i)));
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(std::cos(0.23 * double(i)) - 0.5);
  const auto got = mul_mat_on(dev, K, M, N, a, b);
  // An empty result, from a backend that did not start, stops here before the loops index into it.
  ASSERT_EQ(got.size(), size_t(M) * N);
  for (int n = 0; n < N; ++n) {
    for (int m = 0; m < M; ++m) {
      double want = 0;
      // The first ggml dimension is contiguous, so for m=2, n=1 this sums a[14..20] times
      // b[7..13], and the result sits at got[1*5+2], that is got[7].
      for (int k = 0; k < K; ++k) want += double(a[size_t(m) * K + k]) * b[size_t(n) * K + k];
      EXPECT_NEAR(got[size_t(n) * M + m], want, 1e-3)
          << ggml_backend_dev_name(dev) << " at (" << m << "," << n << ")";
    }
  }
}

TEST(GgmlEnv, CpuBackendLoadsAndMultiplies) {
  load_backends_once();
  ASSERT_GT(ggml_backend_reg_count(), 0u)
      << "no ggml backend module loaded from " VOCARIN_GGML_BACKEND_DIR;
  ggml_backend_dev_t cpu = find_device(GGML_BACKEND_DEVICE_TYPE_CPU, "CPU");
  ASSERT_NE(cpu, nullptr) << "no CPU device: is the CPU backend module in " VOCARIN_GGML_BACKEND_DIR "?";
  expect_matches_reference(cpu);
}

TEST(GgmlEnv, VulkanDeviceFromLavapipeMultiplies) {
  load_backends_once();
  ggml_backend_dev_t vk = find_device(GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan");
  if (vk == nullptr) vk = find_device(GGML_BACKEND_DEVICE_TYPE_IGPU, "Vulkan");
  ASSERT_NE(vk, nullptr) << "no Vulkan device: is GGML_VK_VISIBLE_DEVICES set?";
  EXPECT_STREQ(ggml_backend_dev_name(vk), "Vulkan0");
  expect_matches_reference(vk);
}

}  // namespace
