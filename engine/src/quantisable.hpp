// Which tensors of a family's files may hold a quantised type. Each family
// keeps its table in its own folder: the "matrix" tensors of its weight
// tables (projections, recurrent matrices, token embeddings read by row),
// never a norm, bias, convolution kernel or position table. The loaders'
// type checks consult it, and the tests write their quantised files from it.
#pragma once

#include <span>
#include <string_view>

namespace transcribe {

// Tensor names where "%d" stands for a layer number. `shared` holds the
// entries of an encoder several families bind the same way.
struct QuantisableTable {
  const char* family;
  std::span<const char* const> own;
  std::span<const char* const> shared = {};
};

// Whether `name` is `pattern` with a decimal number for each "%d".
bool matches_tensor_pattern(std::string_view pattern, std::string_view name) noexcept;
bool quantisable(const QuantisableTable& table, std::string_view name) noexcept;

// The table of the family with this folder name, or null for a family that
// keeps none (its loader's own type lists decide).
const QuantisableTable* quantisable_table(std::string_view family) noexcept;

// While alive, the type checks on this thread accept a quantised type only
// for the tensors `table` names; every other tensor they check as a matrix
// takes the float types alone. Scopes do not nest.
class QuantisableScope {
 public:
  explicit QuantisableScope(const QuantisableTable& table) noexcept;
  ~QuantisableScope();
  QuantisableScope(const QuantisableScope&) = delete;
  QuantisableScope& operator=(const QuantisableScope&) = delete;
};

// The table of the running scope on this thread, or null.
const QuantisableTable* active_quantisable_table() noexcept;

// The families' tables, each defined in its folder.
namespace whisper {
extern const QuantisableTable kQuantisable;
}
namespace parakeet {
extern const QuantisableTable kQuantisable;
}
namespace canary {
extern const QuantisableTable kQuantisable;
}
namespace qwen3_asr {
extern const QuantisableTable kQuantisable;
}
namespace gigaam {
extern const QuantisableTable kQuantisable;
}
namespace cohere {
extern const QuantisableTable kQuantisable;
}
namespace moonshine {
extern const QuantisableTable kQuantisable;
}
namespace voxtral {
extern const QuantisableTable kQuantisable;
}
namespace canary_qwen {
extern const QuantisableTable kQuantisable;
}
namespace moonshine_streaming {
extern const QuantisableTable kQuantisable;
}
namespace voxtral_realtime {
extern const QuantisableTable kQuantisable;
}
namespace medasr {
extern const QuantisableTable kQuantisable;
}
namespace granite5_ctc {
extern const QuantisableTable kQuantisable;
}
namespace sensevoice {
extern const QuantisableTable kQuantisable;
}
namespace funasr_nano {
extern const QuantisableTable kQuantisable;
}
namespace moss {
extern const QuantisableTable kQuantisable;
}
namespace granite_nar {
extern const QuantisableTable kQuantisable;
}
namespace granite {
extern const QuantisableTable kQuantisable;
}
namespace sortformer {
extern const QuantisableTable kQuantisable;
}
namespace ecapa_tdnn {
extern const QuantisableTable kQuantisable;
}
namespace silero_vad {
extern const QuantisableTable kQuantisable;
}

}  // namespace transcribe
