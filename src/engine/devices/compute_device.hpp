// One device the speech engine can compute on, as the device scan of a
// worker prints it and list_compute_devices answers it.
#pragma once

#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

struct ComputeDevice {
  std::string key;
  std::string description;
  std::string kind;
  bool is_gpu = false;
  double memory_mb = 0;
};
VOC_RECORD(ComputeDevice, "src/engine/devices", "",
           VOC_FIELD(key, "Stable id stored in settings, e.g. `vulkan:0000:03:00.0`."), VOC_FIELD(description, ""),
           VOC_FIELD(kind, "`cpu`, `vulkan`, `cuda`, ..."), VOC_FIELD(is_gpu, ""),
           VOC_FIELD(memory_mb, "Device memory in MB (0 = not reported)."))

// Reads one device from an object with the keys above or an array of the
// values in key order.
template <class J>
wire::Read<ComputeDevice> deserialize_compute_device(const J& json) {
  return wire::read<ComputeDevice>(json);
}

}  // namespace vocarin
