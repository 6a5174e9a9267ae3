// Freeing ggml resources without letting a failure escape, and the debug
// report of scheduler compute-buffer sizes.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace transcribe {

// Each frees through the teardown guard: a failure (or the
// TRANSCRIBE_TEST_TEARDOWN_THROW fault, thrown after the free) is logged as
// a warning and the resource counts as gone. Null does nothing.
void safe_backend_free(ggml_backend_t backend) noexcept;
void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void safe_sched_free(ggml_backend_sched_t sched) noexcept;

// Releases a session's per-run compute state: the scheduler (guarded, its
// buffer record forgotten) and then the graph-building context; both slots
// are cleared.
void release_sched(ggml_backend_sched_t& sched, ggml_context*& ctx) noexcept;

// Allocates the graph on the scheduler; on success reports changed buffer
// sizes at debug level and returns true. First it settles the processor's
// product layout with the model's first graph (settle_product_layout) and
// checks that every node has a backend (graph_placeable): a node without
// one returns false after an error naming it. Any other failure returns
// false and logs nothing (the caller reports it). `site` identifies the call site in the
// family's code; `extent` (a frame or token count, -1 for none) is shown
// beside the sizes.
bool alloc_graph_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* log_name, int site,
                        long long extent);

// Reserves the scheduler's buffers for the graph after the same layout
// settling and placement check as alloc_graph_logged; false after the same
// error when a node has no backend, or when ggml cannot reserve (nothing
// logged). The graph is not allocated.
bool reserve_graph_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* log_name, int site);

// Reports, per backend of the scheduler, every compute-buffer size that
// differs from the last one reported for that scheduler.
void log_sched_buffers(ggml_backend_sched_t sched, const char* log_name, int site, long long extent);

// Drops the scheduler's record, so a later scheduler at the same address
// reports all its sizes again.
void forget_sched_buffers(ggml_backend_sched_t sched) noexcept;

}  // namespace transcribe
