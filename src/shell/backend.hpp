// The windowing backend the program runs on: GTK with WebKitGTK, whose
// web links go through the shell's allow-list.
#pragma once

#include <memory>

#include "desktop/backend.hpp"

namespace vocarin::shell {

std::unique_ptr<desktop::Backend> make_product_backend();

}  // namespace vocarin::shell
