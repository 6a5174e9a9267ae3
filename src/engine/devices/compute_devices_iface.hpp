// Listing the devices the speech engine can compute on (through a
// short-lived worker).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "engine/devices/compute_device.hpp"

namespace vocarin {

class ComputeDevices {
 public:
  virtual ~ComputeDevices() = default;
  // Completes on the runtime with the devices or an error text; never hangs.
  virtual void list_compute_devices(
      const desktop::AppHandle& app,
      std::function<void(std::expected<std::vector<ComputeDevice>, std::string>)> done) = 0;
};

}  // namespace vocarin
