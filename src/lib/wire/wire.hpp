// Everything of the wire layer: JSON helpers, reader error texts, declared
// records and enumerations, type descriptions and command descriptions.
#pragma once

#include "lib/wire/command.hpp"
#include "lib/wire/errors.hpp"
#include "lib/wire/json.hpp"
#include "lib/wire/record.hpp"
#include "lib/wire/types.hpp"
