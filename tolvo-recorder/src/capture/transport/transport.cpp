/*
 * Sends a packet whose sample type is known only at run time to the transport_push instance for
 * that type. The untyped data pointer is viewed as s.len elements of T, so the tag must match the
 * buffer's real layout, and the length counts samples, not bytes or frames.
 */
#include "capture/transport/transport.hpp"

namespace tolvo_recorder {
namespace {

template <class T>
void push_as(const TaggedSamples& s, CaptureProducer& p) {
  transport_push(std::span<const T>(static_cast<const T*>(s.data), s.len), p);
}

}  // namespace

// A kind outside the listed ones pushes nothing.
void transport_push_tagged(const TaggedSamples& s, CaptureProducer& p) {
  switch (s.kind) {
    case SampleKind::U8: return push_as<std::uint8_t>(s, p);
    case SampleKind::I8: return push_as<std::int8_t>(s, p);
    case SampleKind::U16: return push_as<std::uint16_t>(s, p);
    case SampleKind::I16: return push_as<std::int16_t>(s, p);
    case SampleKind::U24: return push_as<tolvo_audio::U24>(s, p);
    case SampleKind::I24: return push_as<tolvo_audio::I24>(s, p);
    case SampleKind::U32: return push_as<std::uint32_t>(s, p);
    case SampleKind::I32: return push_as<std::int32_t>(s, p);
    case SampleKind::U64: return push_as<std::uint64_t>(s, p);
    case SampleKind::I64: return push_as<std::int64_t>(s, p);
    case SampleKind::F32: return push_as<float>(s, p);
    case SampleKind::F64: return push_as<double>(s, p);
  }
}

}  // namespace tolvo_recorder
