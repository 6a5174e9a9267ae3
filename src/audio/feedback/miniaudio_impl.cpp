// The one translation unit that holds miniaudio's implementation.
#define MINIAUDIO_IMPLEMENTATION
#include "audio/feedback/miniaudio_config.hpp"
