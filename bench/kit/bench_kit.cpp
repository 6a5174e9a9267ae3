/*
 * Prepares models and audio for the benchmarks, measures bare matrix products as a yardstick, and
 * runs the benchmark program. A BenchModel writes its file on first use and loads it at most once,
 * while load_benchmark takes only the path and loads a fresh model in each iteration. Benchmarks
 * put their own and the bare GFLOP/s into an EncoderShare by thread count. run_main strips the
 * private flags, runs the benchmarks and then prints those shares, so the figures must be filled
 * in during the run.
 */
#include "bench_kit.hpp"

#include "contention.hpp"
#include "devices.hpp"
#include "graph_helpers.hpp"
#include "processor_products.hpp"
#include "threads.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace bench_kit {

namespace fs = std::filesystem;

void init_cpu_backends() {
  // The initialiser of a function-local static runs once even with several threads calling, so
  // repeated calls cost nothing.
  static const bool done = [] {
    transcribe_init_backends_params p;
    transcribe_init_backends_params_init(&p);
    p.allowed_backends = TRANSCRIBE_BACKEND_MASK_CPU;
    transcribe_init_backends_ex(&p);
    return true;
  }();
  (void)done;
}

BenchModel::BenchModel(std::string tag, std::string file, Writer write, int32_t request, bool no_mmap)
    : tag_(std::move(tag)), file_(std::move(file)), write_(std::move(write)), request_(request), no_mmap_(no_mmap) {}

transcribe_load_params BenchModel::load_params() const {
  transcribe_load_params lp;
  // Fills in the defaults first; the two fields set after it would be overwritten in the other
  // order.
  transcribe_load_params_init(&lp);
  lp.backend_request = request_;
  lp.no_mmap = no_mmap_ ? 1 : 0;
  return lp;
}

BenchModel::~BenchModel() {
  // The model goes before its folder, because its weights may still be mapped from the file. The
  // error_code form of remove_all reports failures without throwing out of the destructor.
  model_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

const fs::path& BenchModel::path() {
  if (written_) return path_;
  // Set before the attempt, so a failure is remembered too: later calls return the empty path and
  // don't write again.
  written_ = true;
  // Beside the executable, in a folder of this run's own (a process id
  // would not keep two runs apart: in the build root every run is 1).
  std::error_code ec;
  // If the link can't be read, the current directory takes the executable's place.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::string folder = ((ec ? fs::current_path() : exe.parent_path()) / (tag_ + "_model_XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return path_;
  // Recorded before the writer runs, so the destructor also removes a folder whose file was never
  // finished.
  dir_ = folder;
  const fs::path path = dir_ / file_;
  write_(path);
  // The writer returns nothing, so the file's existence is the only sign of success.
  if (fs::exists(path, ec)) path_ = path;
  return path_;
}

transcribe_model* BenchModel::get() {
  if (loaded_) return model_.get();
  // As in path(), one attempt only: after a failed load each later call returns null at once.
  loaded_ = true;
  init_cpu_backends();
  const fs::path& file = path();
  if (file.empty()) return nullptr;
  const transcribe_load_params lp = load_params();
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(file.string().c_str(), &lp, &m) == 0) model_.reset(m);
  return model_.get();
}

std::vector<float> speech_like(double seconds, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // The length is cut to whole samples: 2 seconds give 32000. A fixed seed repeats the same noise
  // from run to run.
  std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(2 * 3.141592653589793 * 220 * static_cast<double>(i) / 16000.0)) +
           noise(rng);
  return x;
}

Utterances::Utterances(int count, double seconds, uint32_t first_seed) {
  for (int i = 0; i < count; ++i) audio.push_back(speech_like(seconds, first_seed + static_cast<uint32_t>(i)));
  // `pcm` points into the buffers of `audio`, so these must not be resized while a batch uses
  // them, and a copy of the struct would still point at the original's samples.
  for (const std::vector<float>& a : audio) {
    pcm.push_back(a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
}

double elapsed(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double now_s() {
  // The clock's starting point is arbitrary, so only differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The product's graph in a context of its own, without data.
struct ProductGraph {
  explicit ProductGraph(const Product& p) {
    // The last field turns off data allocation: the context holds only tensor and graph
    // descriptions, and the callers allocate a backend buffer for the data.
    ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, p.a, p.k, p.m);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, p.b, p.k, p.n);
    // Both operands share the first dimension k, as ggml requires; the result is [m, n].
    ggml_tensor* y = ggml_mul_mat(ctx, a, b);
    if (p.f32_accumulate) transcribe::accumulate_f32(y);
    graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
  }
  ~ProductGraph() { ggml_free(ctx); }
  ProductGraph(const ProductGraph&) = delete;
  ProductGraph& operator=(const ProductGraph&) = delete;
  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;
};

}  // namespace

// Returns 0 when it can't measure, which EncoderShare::print passes over.
double bare_gflops(ggml_backend_t backend, const Product& product, int threads, int repeats) {
  if (backend == nullptr || repeats <= 0) return 0.0;
  ProductGraph g(product);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (buffer == nullptr) return 0.0;
  // Gives the operands defined contents; only the speed of the product matters, not its values.
  ggml_backend_buffer_clear(buffer, 0);
  const transcribe::BackendProcs procs = transcribe::backend_procs(backend);
  // Setting threads is optional for a backend, hence the null check.
  if (procs.set_n_threads != nullptr) procs.set_n_threads(backend, threads);
  ggml_backend_graph_compute(backend, g.graph);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) ggml_backend_graph_compute(backend, g.graph);
  const double seconds = elapsed(start) / repeats;
  ggml_backend_buffer_free(buffer);
  // With k = m = 512 and n = 100 the product is 52428800 operations; at 1 ms a pass that makes
  // about 52.4 GFLOP/s.
  return product.flops() / seconds / 1e9;
}

double bare_gflops_own_scheduler(const Product& product, int threads, int repeats) {
  if (repeats <= 0) return 0.0;
  init_cpu_backends();
  ProductGraph g(product);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) return 0.0;
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(g.ctx, cpu);
  ggml_backend_buffer_clear(buffer, 0);
  // A single backend, so the whole graph runs on the processor; 64 is the graph size to reserve
  // for.
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
  transcribe::sched_set_n_threads(sched, threads);
  ggml_backend_sched_alloc_graph(sched, g.graph);
  ggml_backend_sched_graph_compute(sched, g.graph);  // warm-up
  const double t0 = now_s();
  for (int i = 0; i < repeats; ++i) ggml_backend_sched_graph_compute(sched, g.graph);
  const double dt = (now_s() - t0) / repeats;
  // The scheduler refers to the backend, so it is freed first and the backend last.
  ggml_backend_sched_free(sched);
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  return product.flops() / dt / 1e9;
}

void EncoderShare::print() const {
  for (const auto& [threads, b] : bare) {
    auto it = measured.find(threads);
    // Only thread counts found in both maps are printed, and a zero yardstick is left out to avoid
    // dividing by it. 45 against 60 prints as 75%.
    if (it != measured.end() && b > 0)
      std::printf("%s / bare mul_mat at %d threads: %.1f / %.1f GFLOP/s = %.0f%%\n", what_.c_str(), threads,
                  it->second, b, 100.0 * it->second / b);
  }
}

void load_benchmark(benchmark::State& state, BenchModel& model) {
  init_cpu_backends();
  const fs::path& file = model.path();
  if (file.empty()) return state.SkipWithError("model file failed");
  const transcribe_load_params lp = model.load_params();
  double wall_us = 0.0, load_us = 0.0;
  for (auto _ : state) {
    transcribe_model* m = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_model_load_file(file.string().c_str(), &lp, &m);
    // Read before the model is freed, so `wall_us` covers the load call alone, while the
    // benchmark's own time also includes the freeing.
    wall_us += elapsed(start) * 1e6;
    if (st != 0 || m == nullptr) {
      state.SkipWithError("load failed");
      break;
    }
    // Must come before the free, as the figure lives in the model.
    load_us += static_cast<double>(m->load_us);
    transcribe_model_free(m);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["wall_us"] = wall_us / n;
    state.counters["load_us"] = load_us / n;
  }
}

int run_main(int argc, char** argv, std::initializer_list<const EncoderShare*> shares, bool contention) {
  if (contention) bench_contention::take_flag(&argc, argv);
  // --ggml-products: ggml's own products and fused attention on the
  // processor, to measure the engine's blocked kernel against them.
  int kept = 1;
  // Closes the gaps in argv in place, because the library would report the private flag as
  // unrecognised. From program, --ggml-products and one other argument, `kept` ends at 2.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--ggml-products")
      transcribe::set_processor_products(false);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  // Restores the null that ends argv; `kept` is at most the old argc, whose slot exists.
  argv[kept] = nullptr;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (const EncoderShare* share : shares) share->print();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_kit
