/*
 * Merges the gate and up weights of each feed-forward block into one tensor, so that a single
 * matrix product yields both. pack_gate_up creates the packed tensors and asks
 * gate_up_alias_reason about each pair: halves that already lie back to back are aliased in place,
 * the others are copied into a new buffer. Aliasing must come before that allocation, because
 * ggml's allocator skips tensors that already have data. WeightsCtx owns the copies, but aliased
 * bytes stay with the original weights, which must outlive the packed tensors.
 */
#include "causal_lm/causal_lm.hpp"

#include "env.hpp"
#include "graph_helpers.hpp"
#include "log.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace transcribe {

namespace {

// Indexed by the reason codes, so the order must follow them with the alias case in slot 0. The
// size also sets the number of counters in pack_gate_up.
constexpr std::array<const char*, 8> kReasonTexts{
    "aliased",
    "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
};

}  // namespace

const char* gate_up_reason_text(int reason) noexcept {
  return reason >= 0 && reason < static_cast<int>(kReasonTexts.size()) ? kReasonTexts[static_cast<size_t>(reason)]
                                                                         : "unknown";
}

// A max_size of 0 skips the first test. With a maximum of 10000, a buffer of 5904 bytes passes
// since 5904 + 4096 just reaches it, while 5905 counts as split. The second test rejects an alias
// when the backend wants more room than the data fills, as the bytes behind the pair are not ours.
int gate_up_buffer_reason(size_t max_size, size_t buffer_size, size_t packed_alloc, size_t packed_bytes) noexcept {
  if (max_size != 0 && max_size < buffer_size + 4096) return kGateUpSplitMapping;
  if (packed_alloc > packed_bytes) return kGateUpPadded;
  return kGateUpAlias;
}

int gate_up_alias_reason(const ggml_tensor* gate, const ggml_tensor* up, const ggml_tensor* packed,
                         bool disabled) noexcept {
  if (disabled) return kGateUpDisabled;
  if (gate->buffer == nullptr || gate->buffer != up->buffer || gate->data == nullptr || up->data == nullptr)
    return kGateUpDifferentBuffers;
  if (gate->view_src != nullptr || up->view_src != nullptr) return kGateUpView;
  if (!ggml_is_contiguous(gate) || !ggml_is_contiguous(up)) return kGateUpNotContiguous;
  // up must begin exactly where gate ends: gate at address 4096 with 1024 bytes needs up at 5120,
  // and even a small gap leads to a copy.
  if (static_cast<const uint8_t*>(gate->data) + ggml_nbytes(gate) != up->data) return kGateUpNotAdjacent;
  ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(gate->buffer);
  return gate_up_buffer_reason(ggml_backend_buft_get_max_size(buft), ggml_backend_buffer_get_size(gate->buffer),
                               ggml_backend_buft_get_alloc_size(buft, const_cast<ggml_tensor*>(packed)),
                               ggml_nbytes(packed));
}

// Nulling both pointers makes a second call harmless. Memory behind aliased tensors is not part of
// this buffer and stays allocated.
void weights_ctx_free(WeightsCtx& wctx) noexcept {
  if (wctx.buffer != nullptr) ggml_backend_buffer_free(wctx.buffer);
  if (wctx.ctx != nullptr) ggml_free(wctx.ctx);
  wctx.buffer = nullptr;
  wctx.ctx = nullptr;
}

// Expects an empty out, since its context pointer is overwritten. After an error out may already
// hold a context or buffer, to be released with weights_ctx_free, and some dest pointers may
// already be set.
transcribe_status pack_gate_up(ggml_backend_t backend, int n_embd, int n_ff, const std::vector<GateUpEntry>& entries,
                               WeightsCtx& out, const char* tag) {
  if (tag == nullptr) tag = "causal_lm";
  if (backend == nullptr || n_embd <= 0 || n_ff <= 0 || entries.empty()) {
    transcribe_log(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, n_embd, n_ff,
                   entries.size());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out.ctx = new_tensor_context(entries.size(), 0, true, nullptr);
  if (out.ctx == nullptr) {
    transcribe_log(kLogError, "%s: pack_gate_up ggml_init failed", tag);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_tensor*> packed(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.dest == nullptr) {
      transcribe_log(kLogError, "%s: pack_gate_up entry %zu has null member", tag, i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (e.gate->type != e.up->type) {
      transcribe_log(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
                     static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Gate rows come first, then up rows: n_embd 1024 and n_ff 4096 give [1024, 8192]. The layer's
    // SwiGLU relies on this order.
    ggml_tensor* t = ggml_new_tensor_2d(out.ctx, e.gate->type, n_embd, int64_t{2} * n_ff);
    if (t == nullptr) {
      transcribe_log(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Equal totals mean that the two halves fill the packed tensor exactly, whether aliased or
    // copied.
    if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
      transcribe_log(kLogError, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", tag, i, ggml_nbytes(t),
                     ggml_nbytes(e.gate), ggml_nbytes(e.up));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "gate_up.%zu", i);
    ggml_set_name(t, name);
    *e.dest = t;
    packed[i] = t;
  }

  const bool disabled = env_flag("TRANSCRIBE_NO_GATE_UP_ALIAS");
  std::array<size_t, kReasonTexts.size()> counts{};
  size_t aliased_bytes = 0;
  std::vector<size_t> queued;
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    const int reason = gate_up_alias_reason(e.gate, e.up, packed[i], disabled);
    ++counts[static_cast<size_t>(reason)];
    if (reason != kGateUpAlias) {
      queued.push_back(i);
      continue;
    }
    // Points into the weights (possibly a read-only mapping): never written.
    if (ggml_backend_tensor_alloc(e.gate->buffer, packed[i], e.gate->data) != GGML_STATUS_SUCCESS) {
      transcribe_log(kLogError, "%s: pack_gate_up could not alias gate/up at block %zu", tag, i);
      return TRANSCRIBE_ERR_BACKEND;
    }
    aliased_bytes += ggml_nbytes(packed[i]);
  }

  // A null buffer or null data only counted as a reason not to alias so far; here it becomes an
  // error, before anything is allocated.
  for (size_t i : queued) {
    // Copying reads the weights' bytes, which must exist.
    const GateUpEntry& e = entries[i];
    if (e.gate->buffer == nullptr || e.up->buffer == nullptr || e.gate->data == nullptr || e.up->data == nullptr) {
      transcribe_log(kLogError, "%s: pack_gate_up entry %zu has no weight data", tag, i);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // With every entry aliased nothing is left to allocate, and ggml would return null, which must
  // not be taken for running out of memory.
  if (!queued.empty()) {
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (out.buffer == nullptr) {
      transcribe_log(kLogError, "%s: pack_gate_up backend buffer alloc failed", tag);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    size_t largest = 0;
    for (size_t i : queued) largest = std::max({largest, ggml_nbytes(entries[i].gate), ggml_nbytes(entries[i].up)});
    // One host buffer, sized for the largest single half, serves all copies, so source and target
    // may sit on different backends.
    std::vector<uint8_t> scratch(largest);
    for (size_t i : queued) {
      const GateUpEntry& e = entries[i];
      const size_t gate_bytes = ggml_nbytes(e.gate);
      ggml_backend_tensor_get(e.gate, scratch.data(), 0, gate_bytes);
      ggml_backend_tensor_set(packed[i], scratch.data(), 0, gate_bytes);
      ggml_backend_tensor_get(e.up, scratch.data(), 0, ggml_nbytes(e.up));
      ggml_backend_tensor_set(packed[i], scratch.data(), gate_bytes, ggml_nbytes(e.up));
    }
  }

  std::string reasons;
  // Slot 0 counts aliased entries and is left out. The text reads like "gate/up is a view x3,
  // padded tensor storage x1".
  for (size_t r = 1; r < counts.size(); ++r) {
    if (counts[r] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += kReasonTexts[r];
    reasons += " x" + std::to_string(counts[r]);
  }
  const size_t aliased = counts[kGateUpAlias];
  if (aliased > 0)
    transcribe_log(kLogInfo, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", tag, aliased,
                   entries.size(), static_cast<double>(aliased_bytes) / 1048576.0, reasons.empty() ? "" : "; copied ",
                   reasons.c_str());
  else
    transcribe_log(kLogInfo, "%s: gate+up packed by copying (%zu blocks; %s)", tag, entries.size(), reasons.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
