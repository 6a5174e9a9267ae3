// The backend the program runs on by default.
#pragma once

#include <memory>

#include "desktop/backend.hpp"

namespace desktop {

std::unique_ptr<Backend> make_default_backend();

}  // namespace desktop
