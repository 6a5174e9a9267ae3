// Loading (or refusing) model files of many tensors, as a crafted file may
// hold: the time of transcribe_model_load_file on the CPU, from the call to
// the loaded model or the refusal. The load answers each look-up by name
// from an index built once per file, so the time grows with the tensor
// count, not with its square.
//   BM_LoadExtraTensors/N   a small Whisper file and N more tiny tensors
//                           that no family reads (loaded: every tensor is
//                           placed)
//   BM_RefuseExtraTensors/N the same without one tensor the family needs
//                           (refused, status 4, after binding the rest)
//   BM_LoadDeepFile/N       a Whisper file of as many layers as N tensors
//                           make, each bound by name (loaded or refused by
//                           the graph ceiling; the label says which)
//   BM_RefuseDeepFile/N     the deep file without its last tensor (refused,
//                           status 4, after binding all others)
//   BM_ReadDirectory/N      ggml's GGUF reader alone on the extra-tensor
//                           file (twice per load: metadata, then directory)
// N = 0 is the normal-size file. Runs from the build folder as
// bench/loading_bench.
#include <benchmark/benchmark.h>

#include "bench_kit.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"
#include "transcribe.h"

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct RawTensor {
  std::string name;
  ggml_type type;
  std::vector<int64_t> ne;
  std::vector<uint8_t> bytes;
};

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// The builder's keys, then the tensors, written byte by byte: ggml's own
// writer checks each added name against all before it, which for 120,000
// tensors takes longer than every load measured here.
void write_raw(const testkit::GgufBuilder& keys, const std::vector<RawTensor>& tensors, const fs::path& path) {
  // The key section's length, read without the padding after it: with
  // an alignment of 1 there is none, and the section is as long with 32.
  constexpr size_t kAlignment = 32;
  testkit::GgufBuilder only_keys = keys;
  for (const std::string& name : keys.tensor_names()) only_keys.drop_tensor(name);
  const fs::path key_file = path.string() + ".keys";
  gguf_init_params params{true, nullptr};
  only_keys.alignment(1).write(key_file);
  gguf_context* g = gguf_init_from_file(key_file.c_str(), params);
  if (g == nullptr) throw std::runtime_error("cannot reread the keys");
  const size_t meta = gguf_get_meta_size(g);
  const int64_t n_kv = gguf_get_n_kv(g);
  gguf_free(g);
  only_keys.alignment(kAlignment).write(key_file);
  std::string header;
  {
    std::ifstream in(key_file, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove(key_file);
  const size_t alignment = kAlignment;
  constexpr size_t kFixedHeader = 4 + 4 + 8 + 8;  // magic, version, tensor and key counts
  if (header.size() < meta || meta < kFixedHeader) throw std::runtime_error("short key file");

  std::string out = header.substr(0, 8);
  put_u64(out, tensors.size());
  put_u64(out, static_cast<uint64_t>(n_kv));
  out.append(header, kFixedHeader, meta - kFixedHeader);
  uint64_t offset = 0;
  for (const RawTensor& t : tensors) {
    put_u64(out, t.name.size());
    out += t.name;
    put_u32(out, static_cast<uint32_t>(t.ne.size()));
    for (int64_t e : t.ne) put_u64(out, static_cast<uint64_t>(e));
    put_u32(out, static_cast<uint32_t>(t.type));
    put_u64(out, offset);
    offset += (t.bytes.size() + alignment - 1) / alignment * alignment;
  }
  out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
  for (const RawTensor& t : tensors) {
    out.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
  }
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<RawTensor> tensors_of(const testkit::GgufBuilder& b) {
  std::vector<RawTensor> out;
  for (const std::string& name : b.tensor_names())
    out.push_back({name, b.tensor_type(name), b.extents(name), b.stored_bytes(name)});
  return out;
}

// The small Whisper file with `extra` one-value tensors after its own,
// without `drop` (a tensor the family needs) when one is named.
void write_extra(int64_t extra, const char* drop, const fs::path& path) {
  testkit::GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
  if (drop != nullptr) b.drop_tensor(drop);
  std::vector<RawTensor> tensors = tensors_of(b);
  const std::vector<uint8_t> one(sizeof(float), 0);
  char name[64];
  for (int64_t i = 0; i < extra; ++i) {
    std::snprintf(name, sizeof name, "extra.%lld.weight", static_cast<long long>(i));
    tensors.push_back({name, GGML_TYPE_F32, {1}, one});
  }
  write_raw(b, tensors, path);
}

// A Whisper file of `layers` encoder and decoder layers: layer 0's tensors
// of the small shape, repeated under every layer number; without the last
// layer's last tensor (under another name) when `drop_last`.
void write_deep(int layers, bool drop_last, const fs::path& path) {
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  testkit::GgufBuilder b = testkit::whisper_gguf(f);
  b.u32("stt.whisper.encoder.n_layers", static_cast<uint32_t>(layers));
  b.u32("stt.whisper.decoder.n_layers", static_cast<uint32_t>(layers));
  std::vector<RawTensor> fixed, layer;
  for (RawTensor& t : tensors_of(b)) (t.name.find(".blocks.0.") != std::string::npos ? layer : fixed).push_back(t);
  std::vector<RawTensor> tensors = fixed;
  for (int i = 0; i < layers; ++i)
    for (const RawTensor& t : layer) {
      RawTensor copy = t;
      copy.name.replace(copy.name.find(".blocks.0."), 10, ".blocks." + std::to_string(i) + ".");
      tensors.push_back(std::move(copy));
    }
  // Renamed, not dropped: the file keeps the tensor count the layers need.
  if (drop_last) tensors.back().name = "unused.weight";
  write_raw(b, tensors, path);
}

// One file per case, written on first use beside the executable (the
// kit's model files' folder, removed at exit).
fs::path case_file(const std::string& name, bench_kit::BenchModel::Writer write) {
  static std::map<std::string, std::unique_ptr<bench_kit::BenchModel>> files;
  std::unique_ptr<bench_kit::BenchModel>& file = files[name];
  if (file == nullptr) file = std::make_unique<bench_kit::BenchModel>("loading_bench", name, std::move(write));
  return file->path();
}

// Loads the file each iteration; the label is the outcome and the tensor
// count of the file.
void run_load(benchmark::State& state, const fs::path& path) {
  if (path.empty()) {
    state.SkipWithError("the file could not be written");
    return;
  }
  bench_kit::init_cpu_backends();
  transcribe_load_params lp;
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_status status = TRANSCRIBE_OK;
  for (auto _ : state) {
    transcribe_model* m = nullptr;
    status = transcribe_model_load_file(path.c_str(), &lp, &m);
    transcribe_model_free(m);
  }
  gguf_init_params params{true, nullptr};
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  const long long n = g != nullptr ? static_cast<long long>(gguf_get_n_tensors(g)) : -1;
  if (g != nullptr) gguf_free(g);
  state.SetLabel((status == TRANSCRIBE_OK ? std::string("loaded") : "refused, status " + std::to_string(status)) +
                 ", " + std::to_string(n) + " tensors");
  state.counters["tensors"] = static_cast<double>(n);
}

void BM_LoadExtraTensors(benchmark::State& state) {
  const int64_t extra = state.range(0);
  const fs::path path =
      case_file("extra_" + std::to_string(extra) + ".gguf", [extra](const fs::path& p) { write_extra(extra, nullptr, p); });
  run_load(state, path);
}
BENCHMARK(BM_LoadExtraTensors)->Arg(0)->Arg(50000)->Arg(120000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseExtraTensors(benchmark::State& state) {
  const int64_t extra = state.range(0);
  const fs::path path = case_file("refused_" + std::to_string(extra) + ".gguf", [extra](const fs::path& p) {
    write_extra(extra, "dec.blocks.0.ffn.fc2.bias", p);
  });
  run_load(state, path);
}
BENCHMARK(BM_RefuseExtraTensors)->Arg(0)->Arg(50000)->Arg(120000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadDeepFile(benchmark::State& state) {
  // 39 tensors a layer pair beside the fixed ones.
  const int layers = static_cast<int>(state.range(0) / 39);
  const fs::path path =
      case_file("deep_" + std::to_string(layers) + ".gguf", [layers](const fs::path& p) { write_deep(layers, false, p); });
  run_load(state, path);
}
BENCHMARK(BM_LoadDeepFile)->Arg(50000)->Arg(75000)->Arg(120000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseDeepFile(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0) / 39);
  const fs::path path = case_file("deep_refused_" + std::to_string(layers) + ".gguf",
                                  [layers](const fs::path& p) { write_deep(layers, true, p); });
  run_load(state, path);
}
BENCHMARK(BM_RefuseDeepFile)->Arg(50000)->Arg(75000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDirectory(benchmark::State& state) {
  const int64_t extra = state.range(0);
  const fs::path path =
      case_file("extra_" + std::to_string(extra) + ".gguf", [extra](const fs::path& p) { write_extra(extra, nullptr, p); });
  if (path.empty()) {
    state.SkipWithError("the file could not be written");
    return;
  }
  for (auto _ : state) {
    gguf_init_params params{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), params);
    if (g == nullptr) state.SkipWithError("unreadable file");
    gguf_free(g);
  }
}
BENCHMARK(BM_ReadDirectory)->Arg(0)->Arg(50000)->Arg(120000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
