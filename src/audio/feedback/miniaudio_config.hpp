// How the program builds miniaudio: playback only, through the platform's
// one sound server (PulseAudio here, WASAPI on Windows).
#pragma once

#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#if defined(_WIN32)
#define MA_ENABLE_WASAPI
#else
#define MA_ENABLE_PULSEAUDIO
#endif

#include <miniaudio.h>
