// SenseVoice's tensors a file may hold quantised: the SAN-M blocks'
// projections and the CTC head. The CMVN vectors and the prefix table stay
// F32.
#include "arch/sensevoice/sanm_quantisable.hpp"
#include "quantisable.hpp"

namespace transcribe::sensevoice {
namespace {
constexpr const char* kPatterns[] = {
    "ctc.head.weight",
};
}  // namespace

const QuantisableTable kQuantisable{"sensevoice", kPatterns, kSanmQuantisable};

}  // namespace transcribe::sensevoice
