// Weight storage on the CPU backend: mapping in place, copying, the
// reasons and counters in the load line, file errors, small F32 tables and
// the F16 promotion of point-wise weights.
#include "kit/engine/fake_family.hpp"
#include "kit/engine/fake_product_layout.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "processor_accelerators.hpp"
#include "kit/engine/log_capture.hpp"
#include "processor_products.hpp"
#include "teardown.hpp"
#include "weight_storage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using testkit::FakeFamily;
using testkit::FakeModel;
using testkit::fake_script;
using testkit::GgufBuilder;

// Fixture for loading a small GGUF file through a fake model family. A test adjusts the builder or
// the script first, then calls load(), which writes the file and loads it; afterwards it inspects
// the model's storage and the captured log. The four tensors use four different types, so reading
// them back covers plain, half-precision and quantized data.
class Weights : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::init_cpu_only_backends();
    // The script lives outside the fixture, so settings of an earlier test would carry over
    // without this reset. place_weights has to be set after it.
    fake_script() = {};
    fake_script().place_weights = true;
    // A value inherited from the shell would switch mapping off and fail the tests that expect a
    // mapped buffer.
    unsetenv("TRANSCRIBE_NO_MMAP");
    builder.str("general.architecture", "fake")
        .tensor("enc.w", GGML_TYPE_F32, {64, 4}, 1)
        .tensor("enc.h", GGML_TYPE_F16, {32}, 2)
        .tensor("enc.q", GGML_TYPE_Q8_0, {64}, 3)
        .tensor("enc.b", GGML_TYPE_BF16, {32}, 4);
    log.clear();
  }
  // Runs after failed loads too. A test that frees the model itself must set the pointer to null,
  // or it would be freed twice here.
  void TearDown() override { transcribe_model_free(model); }
  // Writes the builder's current tensors, so additions must come before the call. The log is
  // cleared just before loading, so it holds the lines of this load alone. `model` is overwritten
  // without being freed: a test that loads again frees the old model first. On failure the caller
  // gets whatever family.load left in `model`, which the tests expect to be null.
  FakeModel* load(const transcribe_load_params* params = nullptr, transcribe_status want = 0) {
    path = builder.write(dir.file("w.gguf")).string();
    log.clear();
    EXPECT_EQ(family.load(path, params, &model), want) << log.dump();
    return static_cast<FakeModel*>(model);
  }
  // The stored bytes without conversion, for comparing quantized blocks exactly.
  static std::vector<uint8_t> values_bytes(ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    return bytes;
  }
  // The tensor's bytes as floats, read from its backend.
  static std::vector<float> values(ggml_tensor* t) {
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    // ggml's type traits have no to_float for F32, so those bytes are copied as they are. I32 has
    // none either, which is why a tensor held as I32 must be read raw and not through this helper.
    if (t->type == GGML_TYPE_F32)
      std::memcpy(out.data(), bytes.data(), bytes.size());
    else
      ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
    return out;
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
  FakeFamily family;
  GgufBuilder builder;
  std::string path;
  // Owned by the fixture; null while nothing is loaded.
  transcribe_model* model = nullptr;
};

TEST_F(Weights, AllStoredAsIsAreMapped) {
  FakeModel* m = load();
  ASSERT_NE(m, nullptr);
  // With nothing to copy, no weight buffer is allocated at all.
  EXPECT_EQ(m->storage.weight_buffer(), nullptr);
  ASSERT_NE(m->storage.mapped_buffer(), nullptr);
  EXPECT_NE(m->storage.mapped_view(), nullptr);
  for (const auto& [name, t] : m->tensors) {
    // holds() answers for the mapping only: a tensor that was copied into the weight buffer is not
    // held.
    EXPECT_TRUE(m->storage.holds(t)) << name;
    EXPECT_EQ(values(t), builder.stored_values(name)) << name;
  }
  // The logged size is the sum of the tensor sizes, not the file size. Here that is 1024 + 64 + 68
  // + 64 = 1220 bytes, which prints as 0.0 MiB.
  const double mib = static_cast<double>(ggml_nbytes(m->tensors["enc.w"]) + ggml_nbytes(m->tensors["enc.h"]) +
                                         ggml_nbytes(m->tensors["enc.q"]) + ggml_nbytes(m->tensors["enc.b"])) /
                     (1024.0 * 1024.0);
  char want[128];
  std::snprintf(want, sizeof want, "fake: weights memory-mapped: %.1f MiB in %s", mib,
                ggml_backend_buffer_name(m->storage.mapped_buffer()));
  // One line reports the whole load; a second one would mean the summary was written twice.
  ASSERT_EQ(log.count(1, "fake: weights"), 1u) << log.dump();
  EXPECT_TRUE(log.has(1, want)) << log.dump();
  EXPECT_FALSE(log.has(1, "copied")) << log.dump();
  // Release is idempotent.
  m->storage.release();
  // The tensor objects outlive the release, but their data lay in the mapping, so values have to
  // be compared before this point.
  EXPECT_FALSE(m->storage.holds(m->tensors["enc.w"]));
  EXPECT_EQ(m->storage.mapped_view(), nullptr);
  m->storage.release();
}

TEST_F(Weights, MappingSwitchAndParameter) {
  // "0" and the empty string count as unset, other text such as "yes" switches mapping off, and
  // the load parameter does so without the variable.
  const struct {
    const char* env;  // null: unset
    uint8_t no_mmap;
    bool mapped;
  } cases[] = {{"1", 0, false}, {"yes", 0, false}, {"0", 0, true}, {"", 0, true}, {nullptr, 1, false}, {nullptr, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    c.env ? setenv("TRANSCRIBE_NO_MMAP", c.env, 1) : unsetenv("TRANSCRIBE_NO_MMAP");
    transcribe_load_params params;
    transcribe_load_params_init(&params);
    params.no_mmap = c.no_mmap;
    // load() overwrites the pointer, so the model of the previous case goes first. Setting it to
    // null keeps TearDown from freeing it again should this load fail.
    transcribe_model_free(model);
    model = nullptr;
    FakeModel* m = load(&params);
    ASSERT_NE(m, nullptr);
    // In these cases exactly one of the two buffers exists: everything is mapped or everything is
    // copied.
    EXPECT_EQ(m->storage.mapped_buffer() != nullptr, c.mapped);
    EXPECT_EQ(m->storage.weight_buffer() == nullptr, c.mapped);
    if (!c.mapped) {
      EXPECT_TRUE(log.has(1, "fake: weights copied: ")) << log.dump();
      EXPECT_TRUE(log.has(1, "(memory mapping disabled)")) << log.dump();
    }
    for (const auto& [name, t] : m->tensors) EXPECT_EQ(values(t), builder.stored_values(name)) << name;
  }
  unsetenv("TRANSCRIBE_NO_MMAP");
}

TEST_F(Weights, ConvertedTensorsAreCopied) {
  // Same byte size, another type in memory: copied, not mapped.
  fake_script().memory_types = {{"enc.w", GGML_TYPE_I32}};
  FakeModel* m = load();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->storage.weight_buffer(), nullptr);
  // The decision is made per tensor: enc.w goes to the weight buffer while its neighbours stay
  // mapped, so both buffers exist at once.
  EXPECT_FALSE(m->storage.holds(m->tensors["enc.w"]));
  EXPECT_TRUE(m->storage.holds(m->tensors["enc.h"]));
  // The copied part is 64 * 4 * 4 = 1024 bytes, again too little to show in MiB.
  EXPECT_TRUE(log.has(1, "; 1 tensors (0.0 MiB) copied (converted at load)")) << log.dump();
  std::vector<float> raw(256);
  // Read as raw bytes into floats, since the tensor's type in memory is I32. The 256 elements are
  // 64 * 4.
  ggml_backend_tensor_get(m->tensors["enc.w"], raw.data(), 0, raw.size() * sizeof(float));
  EXPECT_EQ(raw, builder.stored_values("enc.w"));  // the file's bytes
}

TEST_F(Weights, MisalignedTensorsAreCopied) {
  // Goes around load(), which would write the builder's well-formed file in place of this one.
  path = dir.file("unaligned.gguf").string();
  testkit::raw::write_file(path, testkit::raw::gguf_unaligned_tensors());
  ASSERT_EQ(family.load(path, nullptr, &model), 0) << log.dump();
  auto* m = static_cast<FakeModel*>(model);
  EXPECT_TRUE(log.has(1, "misaligned in the file")) << log.dump();
  // The expected values count on from one tensor to the next, 0 to 2 and then 3 to 7, so reading
  // from a wrong offset would show.
  EXPECT_EQ(values(m->tensors["t.a"]), (std::vector<float>{0, 1, 2}));
  EXPECT_EQ(values(m->tensors["t.b"]), (std::vector<float>{3, 4, 5, 6, 7}));
  EXPECT_NE(m->storage.weight_buffer(), nullptr);
}

TEST_F(Weights, FileErrors) {
  // A weight the file lacks.
  fake_script().extra_tensors = {{"enc.missing", GGML_TYPE_F32, {4}}};
  load(nullptr, 4);
  // The first argument of log.has is the level. In these tests 1 goes with ordinary load lines, 2
  // with the fallback from mapping to copying and 3 with failures.
  EXPECT_TRUE(log.has(3, "fake: tensor \"enc.missing\" not in gguf data")) << log.dump();
  EXPECT_EQ(model, nullptr);
  // Without this the next load would fail over the missing tensor and not over the truncation.
  fake_script().extra_tensors.clear();

  // A truncated file: its last tensor runs past the end.
  path = builder.write(dir.file("w.gguf")).string();
  // GGUF pads tensor data to 32 bytes by default, so cutting 40 is sure to reach past the padding
  // into the data itself. The file is then loaded directly, because load() would write it anew in
  // full.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 40);
  transcribe_model* out = nullptr;
  log.clear();
  EXPECT_EQ(family.load(path, nullptr, &out), 4) << log.dump();
  EXPECT_EQ(out, nullptr);
}

TEST_F(Weights, EmptyFileAndSecondAllocation) {
  path = builder.write(dir.file("w.gguf")).string();
  const auto empty = dir.file("empty.gguf");
  testkit::raw::write_file(empty, "");
  transcribe::LoadContext ctx;
  // The metadata comes from the intact file. Only the path is swapped afterwards, so the tensor is
  // known but its bytes cannot be found.
  ASSERT_EQ(transcribe::open_model_gguf(ctx, path.c_str()), 0);
  ctx.path = empty.string();  // the bytes come from an empty file
  transcribe::ModelDevices devices;
  ASSERT_EQ(transcribe::select_model_devices(TRANSCRIBE_BACKEND_CPU, nullptr, "fake", devices), 0);
  // The last member is no_alloc: the context holds tensor descriptions only, and the storage has
  // to provide their memory.
  ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* weights = ggml_init(p);
  ggml_tensor* t = ggml_new_tensor_2d(weights, GGML_TYPE_F32, 64, 4);
  ggml_set_name(t, "enc.w");
  transcribe::WeightStorage storage;
  log.clear();
  // Two steps fail in turn. An empty file cannot be mapped, which is only a warning and leads to
  // copying; the copy then finds none of the 64 * 4 * 4 = 1024 bytes, and that ends the load with
  // status 4.
  EXPECT_EQ(transcribe::load_weights(ctx, ctx.gguf.get(), weights, devices, nullptr, "fake", storage), 4);
  EXPECT_TRUE(log.has(2, "fake: cannot memory-map " + empty.string() + " (empty file); copying weights instead"))
      << log.dump();
  EXPECT_TRUE(log.has(1, "(memory mapping failed)")) << log.dump();
  EXPECT_TRUE(log.has(3, "fake: short read for tensor \"enc.w\" (1024 bytes)")) << log.dump();

  // The storage holds its weight buffer; another allocation into it is refused.
  ggml_context* more = ggml_init(p);
  ggml_set_name(ggml_new_tensor_1d(more, GGML_TYPE_F32, 8), "extra");
  EXPECT_EQ(transcribe::alloc_weight_buffer(more, devices, "fake", storage), 8);
  EXPECT_TRUE(log.has(3, "fake: weight storage already allocated or no primary backend"));
  transcribe::ModelDevices none;
  transcribe::WeightStorage fresh;
  // The other half of the same message: the storage is fresh, but devices without a primary
  // backend offer nowhere to allocate. map_file turns such devices away as well, with its own
  // result 1.
  EXPECT_EQ(transcribe::alloc_weight_buffer(more, none, "fake", fresh), 8);
  EXPECT_EQ(fresh.map_file(ctx, ctx.gguf.get(), more, none, nullptr, "fake"), 1);
  // The storage lets go of its buffer while the tensor contexts and the backend it was allocated
  // on still exist; the backends go last.
  storage.release();
  ggml_free(more);
  ggml_free(weights);
  transcribe::free_model_backends(devices);
}

TEST_F(Weights, SmallF32Tables) {
  builder.tensor("frontend.window", GGML_TYPE_F32, {5}, 9);
  path = builder.write(dir.file("w.gguf")).string();
  transcribe::LoadContext ctx;
  ASSERT_EQ(transcribe::open_model_gguf(ctx, path.c_str()), 0);
  // Starts with a stale value, so the first failing case shows that the vector is emptied and not
  // merely left alone.
  std::vector<float> out = {1.0f};
  // The checks run in the order presence, type, element count, each with its own code. A missing
  // tensor is reported by code 1 alone, without a log line, and an expected count of 0 accepts
  // whatever length the tensor has.
  const struct {
    const char* tensor;
    size_t expected;
    int code;
    const char* message;
  } cases[] = {
      {"frontend.absent", 0, 1, nullptr},
      {"enc.h", 0, 2, "fake: tensor \"enc.h\" has type 1, expected F32 (0)"},
      {"frontend.window", 4, 3, "fake: tensor \"frontend.window\" has 5 elements, expected 4"},
      {"frontend.window", 5, 0, nullptr},
      {"frontend.window", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tensor) + " " + std::to_string(c.expected));
    log.clear();
    EXPECT_EQ(transcribe::read_f32_tensor(ctx.gguf.get(), ctx, c.tensor, c.expected, "fake", out), c.code);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.has(3, c.message)) << log.dump();
    } else {
      EXPECT_TRUE(log.messages().empty()) << log.dump();
    }
    if (c.code == 0) {
      EXPECT_EQ(out, builder.stored_values("frontend.window"));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  // A file that shrank after it was opened.
  const int64_t id = gguf_find_tensor(ctx.gguf.get(), "frontend.window");
  // Keeps 12 of the tensor's 20 bytes, three of its five floats. The open GGUF context still
  // describes the full tensor, so the shortage can only surface while reading.
  std::filesystem::resize_file(path, gguf_get_data_offset(ctx.gguf.get()) + gguf_get_tensor_offset(ctx.gguf.get(), id) + 12);
  log.clear();
  EXPECT_EQ(transcribe::read_f32_tensor(ctx.gguf.get(), ctx, "frontend.window", 5, "fake", out), 4);
  EXPECT_TRUE(log.has(3, "fake: short read for tensor \"frontend.window\" (got 12 of 20 bytes)")) << log.dump();
  // The last case above left five values in the vector; neither those nor the three floats that
  // could be read may remain.
  EXPECT_TRUE(out.empty());
}

TEST_F(Weights, PointwiseF16PromotedOnCpu) {
  fake_script().promote_f16 = {"enc.h"};
  FakeModel* m = load();
  ASSERT_NE(m, nullptr);
  // The model's own slot must now point to the promoted tensor, which takes over the name and
  // shape, so code that looks the weight up needs no change.
  ggml_tensor* promoted = m->tensors["enc.h"];
  EXPECT_EQ(promoted->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(promoted), "enc.h");
  EXPECT_EQ(promoted->ne[0], 32);
  // F32 represents each F16 value exactly, so equality is the right check and no tolerance is
  // needed.
  EXPECT_EQ(values(promoted), builder.stored_values("enc.h"));
  // The wider copy needs 128 bytes where the F16 tensor has 64, so it lives in a buffer of its own
  // beside the weight storage.
  EXPECT_NE(m->promoted_buffer, nullptr);
  EXPECT_TRUE(log.has(1, "fake: promoted 1 conv pointwise weights from F16 → F32 for CPU backend")) << log.dump();

  // Nothing to do without pairs or off the CPU.
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  EXPECT_EQ(transcribe::promote_conv_pw_f16(m->devices, {}, "fake", &ctx, &buffer), 0);
  // Only the kind is changed; the backend is still the CPU one, so no Vulkan device is needed to
  // reach this branch.
  transcribe::ModelDevices gpu = m->devices;
  gpu.primary_kind = transcribe::kKindVulkan;
  ggml_tensor* slot = m->tensors["enc.w"];
  // A pair holds the address of the slot to redirect and the tensor to promote. The slot is a
  // local copy, so the model would not be altered even if a promotion took place.
  const std::pair<ggml_tensor**, ggml_tensor*> pair{&slot, slot};
  EXPECT_EQ(transcribe::promote_conv_pw_f16(gpu, {&pair, 1}, "fake", &ctx, &buffer), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(slot, m->tensors["enc.w"]);
}

// On a processor with a product layout of its own (AMX tiles, repacked
// blocks; here a stand-in of host memory whose rule refuses what AMX
// refuses), the quantized matrices of the shared FastConformer blocks move
// into it with the model's first graph, when every node of that graph that
// reads them is a product the layout accepts: they multiply as the plain
// blocks do. A chosen matrix that the graph reads otherwise, or not at all,
// other quantized matrices, lookup tables and float matrices keep the
// ordinary storage. A later graph that reads a moved matrix otherwise, or a
// node no backend computes, is refused with the node named, never left to
// ggml's split (a fatal assertion there).
TEST_F(Weights, ProductMatricesLoadIntoTheProcessorsLayout) {
  const testkit::FakeProductLayout layout_rule;
  // Three of these are chosen at load: ff1.linear1, ff1.linear2 and attn.linear_q of encoder block
  // 0, all quantized. The others each miss a condition: ff2.linear1 is F32, and the rest are
  // quantized but named unlike the shared blocks' matrices.
  builder.tensor("enc.blocks.0.ff1.linear1.weight", GGML_TYPE_Q8_0, {256, 64}, 5)
      .tensor("enc.blocks.0.ff2.linear1.weight", GGML_TYPE_F32, {256, 64}, 6)
      .tensor("enc.blocks.0.ff1.linear2.weight", GGML_TYPE_Q8_0, {256, 64}, 12)
      .tensor("enc.blocks.0.attn.linear_q.weight", GGML_TYPE_Q8_0, {256, 64}, 13)
      .tensor("enc.blocks.1.attn_q.weight", GGML_TYPE_Q8_0, {256, 64}, 10)
      .tensor("dec.blocks.x.ff1.linear1.weight", GGML_TYPE_Q8_0, {256, 64}, 11)
      .tensor("dec.token_embd.weight", GGML_TYPE_Q8_0, {256, 64}, 7)
      .tensor("enc.pos_enc.weight", GGML_TYPE_Q8_0, {256, 64}, 8)
      .tensor("enc.queries", GGML_TYPE_Q8_0, {256, 64}, 9);
  // True when ggml has registered an accelerator device such as BLAS. The test runs either way and
  // adds the mixed scheduler only if there is one.
  const bool blas = [] {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
      if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_ACCEL) return true;
    return false;
  }();
  for (const int mmap_off : {0, 1}) {
    SCOPED_TRACE(mmap_off ? "copied" : "mapped");
    transcribe_load_params lp;
    transcribe_load_params_init(&lp);
    lp.no_mmap = mmap_off;
    FakeModel* m = load(&lp);
    ASSERT_NE(m, nullptr);
    ggml_tensor* q = m->tensors["enc.blocks.0.ff1.linear1.weight"];
    ggml_tensor* viewed = m->tensors["enc.blocks.0.ff1.linear2.weight"];
    ggml_tensor* unread = m->tensors["enc.blocks.0.attn.linear_q.weight"];
    // Nothing moves before the model's first graph: a family may still read
    // its weights back at load, and make its scheduler.
    EXPECT_EQ(transcribe::scheduler_backends(m->devices, true, 1).size(), 1u);
    EXPECT_EQ(m->storage.product_buffer(), nullptr);
    const std::vector<uint8_t> read_back = values_bytes(q);
    EXPECT_EQ(read_back, builder.stored_bytes("enc.blocks.0.ff1.linear1.weight"));
    // Chosen at load: the processor kernel leaves them to ggml's products.
    for (ggml_tensor* t : {q, viewed, unread}) EXPECT_TRUE(transcribe::in_product_layout(t)) << ggml_get_name(t);
    EXPECT_FALSE(transcribe::weight_on_processor(q));

    // The moved product against the plain one of the file's blocks, a row
    // lookup in the table that stayed, and a view of a chosen matrix, on one
    // CPU scheduler.
    ggml_init_params params{32 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
    // The same parameters serve three kinds of context, with room for 32 tensors and two graphs
    // and no data memory. g_ctx holds the inputs, which get their buffer right away so they can be
    // filled; n_ctx holds the graph nodes, whose memory the scheduler assigns; the planted graphs
    // below get a context each.
    ggml_context* g_ctx = ggml_init(params);
    ggml_tensor* plain = ggml_new_tensor_2d(g_ctx, GGML_TYPE_Q8_0, 256, 64);
    ggml_tensor* x = ggml_new_tensor_2d(g_ctx, GGML_TYPE_F32, 256, 8);
    ggml_tensor* ids = ggml_new_tensor_1d(g_ctx, GGML_TYPE_I32, 2);
    // Never filled with data: it serves only in a graph that must be refused before it is
    // computed.
    ggml_tensor* x8 = ggml_new_tensor_2d(g_ctx, GGML_TYPE_Q8_0, 256, 8);
    ggml_backend_buffer_t inputs = ggml_backend_alloc_ctx_tensors(g_ctx, m->devices.primary);
    ASSERT_NE(inputs, nullptr);
    const std::vector<uint8_t> stored = builder.stored_bytes("enc.blocks.0.ff1.linear1.weight");
    ASSERT_EQ(stored.size(), ggml_nbytes(plain));
    ggml_backend_tensor_set(plain, stored.data(), 0, stored.size());
    std::vector<float> xs(256 * 8);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.37f * static_cast<float>(i));
    ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));
    const int32_t rows[2] = {3, 60};
    ggml_backend_tensor_set(ids, rows, 0, sizeof rows);
    ggml_context* n_ctx = ggml_init(params);
    ggml_tensor* want_t = ggml_mul_mat(n_ctx, plain, x);
    ggml_tensor* got_t = ggml_mul_mat(n_ctx, q, x);
    ggml_tensor* looked_up = ggml_get_rows(n_ctx, m->tensors["dec.token_embd.weight"], ids);
    // The product reads a view of the first 32 rows and not the matrix itself, which is enough to
    // keep `viewed` out of the layout. `unread` appears in no node, so the graph gives no evidence
    // for moving it.
    ggml_tensor* half = ggml_mul_mat(n_ctx, ggml_view_2d(n_ctx, viewed, 256, 32, viewed->nb[1], 0), x);
    ggml_cgraph* graph = ggml_new_graph(n_ctx);
    for (ggml_tensor* t : {want_t, got_t, looked_up, half}) ggml_build_forward_expand(graph, t);
    ggml_backend_t backends[] = {m->devices.primary};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
    // This is the model's first graph, so the move happens in this call. Everything checked about
    // the layout below depends on it having succeeded.
    ASSERT_TRUE(transcribe::alloc_graph_logged(sched, graph, "fake", 1, -1)) << log.dump();
    ggml_backend_buffer_t layout = m->storage.product_buffer();
    ASSERT_NE(layout, nullptr) << log.dump();
    EXPECT_EQ(q->buffer, layout);
    EXPECT_EQ(q->type, GGML_TYPE_Q8_0);
    // One matrix moved, the one read by a plain product; the two that stay are the viewed and the
    // unread one.
    EXPECT_TRUE(log.has(1, "fake: 1 matrices (")) << log.dump();
    EXPECT_TRUE(log.has(1, "fake: 2 matrices stay out of the processor's CPU layout")) << log.dump();
    // Bounds what was allocated. A matrix has 64 rows of 8 blocks of 34 bytes, 17408 in total, so
    // the limit is 34816; room for all three candidates would take 52224.
    EXPECT_LE(ggml_backend_buffer_get_size(layout), 2 * ggml_nbytes(q));
    EXPECT_TRUE(transcribe::in_product_layout(q));
    // The choice made at load is withdrawn for the two that stay, so from here on they count as
    // ordinary weights.
    for (ggml_tensor* t : {viewed, unread}) EXPECT_FALSE(transcribe::in_product_layout(t)) << ggml_get_name(t);
    for (const char* kept :
         {"enc.blocks.0.ff2.linear1.weight", "enc.blocks.0.ff1.linear2.weight", "enc.blocks.0.attn.linear_q.weight",
          "enc.blocks.1.attn_q.weight", "dec.blocks.x.ff1.linear1.weight", "dec.token_embd.weight",
          "enc.pos_enc.weight", "enc.queries"}) {
      ggml_tensor* t = m->tensors[kept];
      // Which of the two buffers applies depends on the pass: the mapped one in the first, the
      // weight buffer in the second.
      EXPECT_TRUE(t->buffer == m->storage.mapped_buffer() || t->buffer == m->storage.weight_buffer()) << kept;
    }
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
    const std::vector<float> want = values(want_t), got = values(got_t);
    double diff = 0.0, norm = 0.0;
    // The layout may add up in another order, so results are compared by relative error over the
    // whole output and not bit by bit. The norm must be positive, or the quotient would say
    // nothing.
    for (size_t i = 0; i < want.size(); ++i) {
      diff += (got[i] - want[i]) * (got[i] - want[i]);
      norm += want[i] * want[i];
    }
    EXPECT_GT(norm, 0.0);
    EXPECT_LE(std::sqrt(diff / norm), 1e-5);
    const std::vector<float> table = builder.stored_values("dec.token_embd.weight"), row = values(looked_up);
    ASSERT_EQ(row.size(), 2u * 256u);
    // Row 0 of the result is table row 3 and row 1 is table row 60, as given by `ids`; the index
    // 256 + 7 is therefore column 7 of the second lookup.
    EXPECT_NEAR(row[5], table[3 * 256 + 5], 0.05f);
    EXPECT_NEAR(row[256 + 7], table[60 * 256 + 7], 0.05f);

    // Graphs the scheduler cannot place, on the CPU alone and beside BLAS:
    // the moved matrix read by a row lookup, by a view, as a product's
    // activations, and a product of Q8_0 activations no backend computes.
    std::vector<ggml_backend_t> with_blas = {m->devices.primary};
    ggml_backend_t blas_backend = nullptr;
    if (blas) {
      for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_ACCEL)
          blas_backend = ggml_backend_dev_init(ggml_backend_dev_get(i), nullptr);
      // The accelerator goes in front because ggml's scheduler prefers earlier backends and
      // expects the CPU to be the last one.
      if (blas_backend != nullptr) with_blas.insert(with_blas.begin(), blas_backend);
    }
    // One graph that must be refused: a label for the trace, a function that builds its single
    // output node in the given context, and a part of the expected message that tells the reason.
    struct Planted {
      const char* what;
      std::function<ggml_tensor*(ggml_context*)> node;
      const char* message;
    };
    const Planted planted[] = {
        {"row lookup", [&](ggml_context* c) { return ggml_get_rows(c, q, ids); },
         "reads \"enc.blocks.0.ff1.linear1.weight\", held in the processor's"},
        {"view", [&](ggml_context* c) { return ggml_mul_mat(c, ggml_view_2d(c, q, 256, 32, q->nb[1], 0), x); },
         "through a view"},
        {"activations", [&](ggml_context* c) { return ggml_mul_mat(c, plain, q); },
         "reads \"enc.blocks.0.ff1.linear1.weight\", held in the processor's"},
        {"Q8_0 activations", [&](ggml_context* c) { return ggml_mul_mat(c, x, x8); },
         "is supported by no backend of the scheduler"},
    };
    // Without an accelerator the second list equals the first, and the CPU cases simply run twice.
    for (const auto& backend_list : {std::vector<ggml_backend_t>{m->devices.primary}, with_blas}) {
      ggml_backend_sched_t bad = ggml_backend_sched_new(const_cast<ggml_backend_t*>(backend_list.data()), nullptr,
                                                        static_cast<int>(backend_list.size()), 64, false, true);
      for (const Planted& p : planted) {
        SCOPED_TRACE(std::string(p.what) + (backend_list.size() > 1 ? " beside BLAS" : " on the CPU"));
        ggml_context* p_ctx = ggml_init(params);
        ggml_tensor* node = p.node(p_ctx);
        // The refusal names the node, so it gets a name that the log check can look for.
        ggml_set_name(node, "planted");
        ggml_cgraph* pg = ggml_new_graph(p_ctx);
        ggml_build_forward_expand(pg, node);
        // Allocating the graph and reserving the scheduler for it both refuse.
        for (const bool reserve : {false, true}) {
          // Cleared for each attempt, so that the message of the allocation cannot satisfy the
          // check on the reservation.
          log.clear();
          EXPECT_FALSE(reserve ? transcribe::reserve_graph_logged(bad, pg, "fake", 2)
                               : transcribe::alloc_graph_logged(bad, pg, "fake", 2, -1))
              << (reserve ? "reserve" : "alloc");
          EXPECT_TRUE(log.has(3, "fake@2: the graph cannot be scheduled: node \"planted\"")) << log.dump();
          EXPECT_TRUE(log.has(3, p.message)) << log.dump();
          // A scheduler must be reset before it takes another graph. It is reused for the next
          // attempt and the next planted node, even though this one was refused.
          ggml_backend_sched_reset(bad);
        }
        ggml_free(p_ctx);
      }
      ggml_backend_sched_free(bad);
    }
    if (blas_backend != nullptr) ggml_backend_free(blas_backend);
    // The schedulers, the nodes and the input buffer go before the model, since they were made on
    // the model's primary backend. `model` is then set to null for the next pass and for TearDown.
    ggml_backend_sched_free(sched);
    ggml_free(n_ctx);
    ggml_backend_buffer_free(inputs);
    ggml_free(g_ctx);
    transcribe_model_free(model);
    model = nullptr;
    EXPECT_FALSE(transcribe::in_product_layout(q));
  }
}

TEST_F(Weights, FailureAfterPlacingWeightsFreesThem) {
  const struct {
    testkit::Throw kind;
    transcribe_status status;
  } cases[] = {{testkit::Throw::bad_alloc, 7}, {testkit::Throw::runtime_error, 8}};
  // The exception thrown after the weights are placed must not leave family.load: running out of
  // memory comes back as status 7 and a runtime error as 8, with no model handed out.
  for (const auto& c : cases) {
    fake_script().load_throw_after_weights = c.kind;
    fake_script().memory_types = {{"enc.w", GGML_TYPE_I32}};  // both buffers in use
    load(nullptr, c.status);
    EXPECT_EQ(model, nullptr);
  }
}

}  // namespace
