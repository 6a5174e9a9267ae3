// The voice-activity model's files hold every tensor in F32: the table names
// none, so no quantised tensor loads.
#include "quantisable.hpp"

namespace transcribe::silero_vad {

const QuantisableTable kQuantisable{"silero_vad", {}};

}  // namespace transcribe::silero_vad
