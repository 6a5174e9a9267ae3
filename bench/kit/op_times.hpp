// Per-node times of one pass: with an evaluation callback the scheduler
// computes up to each node it was asked about, so the time between two
// answers is that node's. Products, attention, soft-max, im2col, depth-wise
// convolutions and copies are keyed by their operands' types and shapes
// (a "*" marks weights in the processor's own layout); the rest by op.
#pragma once

#include "processor_products.hpp"

#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_kit {

struct OpTimes {
  struct Row {
    double us = 0.0;
    int count = 0;
    double flops = 0.0;
  };
  std::map<std::string, Row> rows;
  std::chrono::steady_clock::time_point last;

  // Starts a pass: clears the rows and installs the callback on the scheduler.
  void start(ggml_backend_sched_t sched) {
    rows.clear();
    ggml_backend_sched_set_eval_callback(sched, &OpTimes::callback, this);
    last = std::chrono::steady_clock::now();
  }
  static void stop(ggml_backend_sched_t sched) { ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr); }

  static std::string key(const ggml_tensor* t) {
    const bool product = transcribe::is_processor_product(t);
    const bool attention = transcribe::is_processor_attention(t);
    std::string k = product     ? "PRODUCT"
                    : attention ? "ATTENTION"
                    : transcribe::is_processor_gelu(t) ? "GELU_ERF (vectorised)"
                    : transcribe::is_processor_layer_norm(t) ? "LAYER_NORM (norm, weight, bias in one pass)"
                    : transcribe::is_processor_conv_2d_dw(t) ? "CONV_2D_DW (vectorised)"
                    : transcribe::is_processor_elementwise(t) ? "GLU or DEPTHWISE+AFFINE+SILU (one pass)"
                                                              : ggml_op_desc(t);
    if (product || attention || t->op == GGML_OP_MUL_MAT || transcribe::is_processor_conv_2d_dw(t) ||
        t->op == GGML_OP_FLASH_ATTN_EXT || t->op == GGML_OP_SOFT_MAX || t->op == GGML_OP_IM2COL ||
        t->op == GGML_OP_CONV_2D_DW || t->op == GGML_OP_CONT) {
      char buf[200];
      const ggml_tensor* a = t->src[0];
      const ggml_tensor* b = t->src[1];
      const int n = std::snprintf(buf, sizeof buf, " %s[%lld,%lld,%lld]%s", ggml_type_name(a->type),
                                  (long long)a->ne[0], (long long)a->ne[1], (long long)a->ne[2],
                                  a->buffer != nullptr && !ggml_backend_buffer_is_host(a->buffer) ? "*" : "");
      if (b != nullptr && n > 0 && static_cast<size_t>(n) < sizeof buf)
        std::snprintf(buf + n, sizeof buf - n, " x %s[%lld,%lld,%lld]", ggml_type_name(b->type), (long long)b->ne[0],
                      (long long)b->ne[1], (long long)b->ne[2]);
      k += buf;
    }
    return k;
  }
  static double flops_of(const ggml_tensor* t) {
    if (t->op == GGML_OP_MUL_MAT || transcribe::is_processor_product(t))
      return 2.0 * static_cast<double>(t->src[0]->ne[0]) * ggml_nelements(t);
    if (t->op == GGML_OP_FLASH_ATTN_EXT || transcribe::is_processor_attention(t))
      return 4.0 * t->src[0]->ne[0] * t->src[0]->ne[1] * t->src[0]->ne[2] * static_cast<double>(t->src[1]->ne[1]);
    return 0.0;
  }
  static bool callback(ggml_tensor* t, bool ask, void* user) {
    auto* self = static_cast<OpTimes*>(user);
    if (ask) return true;
    const auto now = std::chrono::steady_clock::now();
    Row& r = self->rows[key(t)];
    r.us += std::chrono::duration<double, std::micro>(now - self->last).count();
    ++r.count;
    r.flops += flops_of(t);
    self->last = std::chrono::steady_clock::now();
    return true;
  }
  double total_us() const {
    double total = 0.0;
    for (const auto& [k, r] : rows) total += r.us;
    return total;
  }
  // The rows by time, those of at least `min_share` of the pass, to stderr
  // under the heading `what`.
  void print(const char* what, double min_share) const {
    std::vector<std::pair<std::string, Row>> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.us > b.second.us; });
    const double total = total_us();
    std::fprintf(stderr, "\n%s: %.1f ms over %zu kinds of node (* weights in the processor's own layout)\n", what,
                 total / 1000.0, sorted.size());
    std::fprintf(stderr, "%9s %6s %5s %8s  %s\n", "ms", "%", "n", "GFLOP/s", "operation");
    for (const auto& [k, r] : sorted) {
      if (r.us < total * min_share) continue;
      std::fprintf(stderr, "%9.2f %6.1f %5d %8.1f  %s\n", r.us / 1000.0, 100.0 * r.us / total, r.count,
                   r.flops > 0 ? r.flops / r.us / 1e3 : 0.0, k.c_str());
    }
  }
};

}  // namespace bench_kit
