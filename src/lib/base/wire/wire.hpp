// Everything of the wire layer: JSON helpers, reader error texts, declared
// records and enumerations, type descriptions and command descriptions.
#pragma once

#include "lib/base/wire/command.hpp"
#include "lib/base/wire/errors.hpp"
#include "lib/base/wire/json.hpp"
#include "lib/base/wire/record.hpp"
#include "lib/base/wire/types.hpp"
