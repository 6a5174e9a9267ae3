// HRESULT-style result codes of the audio layer and their system texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::audio {

using HRESULT = std::int32_t;

// Keeps the 32 bits and reads them as signed, so a code written with its top bit set becomes
// negative: 0x80004005 turns into -2147467259. The tests below depend on that sign.
constexpr HRESULT hr(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
// Only the sign decides. S_FALSE and AUDCLNT_S_BUFFER_EMPTY are positive and so count as success;
// a caller that must tell them from S_OK has to compare the code itself.
constexpr bool failed(HRESULT code) { return code < 0; }
constexpr bool succeeded(HRESULT code) { return code >= 0; }
// Zero stays S_OK; without that case it would become 0x80070000, a failure. Any other error keeps
// its low 16 bits under the prefix 0x8007, so 8 gives 0x80070008, which is not E_OUTOFMEMORY
// (0x8007000E). Higher bits are dropped.
constexpr HRESULT hresult_from_win32(std::uint32_t error) {
  return error == 0 ? 0 : hr((error & 0xFFFFu) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
inline constexpr HRESULT E_POINTER = hr(0x80004003);
inline constexpr HRESULT E_FAIL = hr(0x80004005);
// Same value as hresult_from_win32(5), so a converted Win32 error compares equal to this constant.
inline constexpr HRESULT E_ACCESSDENIED = hr(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hr(0x80070057);
inline constexpr HRESULT RPC_E_CHANGED_MODE = hr(0x80010106);

// Plain Win32 numbers, not HRESULTs: being positive, they would pass succeeded(). Convert them
// with hresult_from_win32 before returning or comparing them.
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr HRESULT HRESULT_ERROR_NOT_FOUND = hresult_from_win32(ERROR_NOT_FOUND);  // 0x80070490
inline constexpr HRESULT HRESULT_ERROR_TIMEOUT = hresult_from_win32(ERROR_TIMEOUT);      // 0x800705B4

// Differs from AUDCLNT_E_NOT_INITIALIZED only in the top bit, which is clear here, so failed() is
// false for it.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = hr(0x08890001);

// The low digits are hexadecimal and not contiguous: 0x0D is skipped and 0x19 is followed by 0x20,
// so the next value can't be found by counting. None of these codes has an entry in system_text;
// system_message shows them as signed decimals, for example -2004287484 for
// AUDCLNT_E_DEVICE_INVALIDATED.
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = hr(0x88890001);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = hr(0x88890002);
inline constexpr HRESULT AUDCLNT_E_WRONG_ENDPOINT_TYPE = hr(0x88890003);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = hr(0x88890004);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = hr(0x88890005);
inline constexpr HRESULT AUDCLNT_E_BUFFER_TOO_LARGE = hr(0x88890006);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = hr(0x88890007);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = hr(0x88890008);
inline constexpr HRESULT AUDCLNT_E_INVALID_SIZE = hr(0x88890009);
inline constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = hr(0x8889000A);
inline constexpr HRESULT AUDCLNT_E_BUFFER_OPERATION_PENDING = hr(0x8889000B);
inline constexpr HRESULT AUDCLNT_E_THREAD_NOT_REGISTERED = hr(0x8889000C);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED = hr(0x8889000E);
inline constexpr HRESULT AUDCLNT_E_ENDPOINT_CREATE_FAILED = hr(0x8889000F);
inline constexpr HRESULT AUDCLNT_E_SERVICE_NOT_RUNNING = hr(0x88890010);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED = hr(0x88890011);
inline constexpr HRESULT AUDCLNT_E_EXCLUSIVE_MODE_ONLY = hr(0x88890012);
inline constexpr HRESULT AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL = hr(0x88890013);
inline constexpr HRESULT AUDCLNT_E_EVENTHANDLE_NOT_SET = hr(0x88890014);
inline constexpr HRESULT AUDCLNT_E_INCORRECT_BUFFER_SIZE = hr(0x88890015);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_ERROR = hr(0x88890016);
inline constexpr HRESULT AUDCLNT_E_CPUUSAGE_EXCEEDED = hr(0x88890017);
inline constexpr HRESULT AUDCLNT_E_BUFFER_ERROR = hr(0x88890018);
inline constexpr HRESULT AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED = hr(0x88890019);
inline constexpr HRESULT AUDCLNT_E_INVALID_DEVICE_PERIOD = hr(0x88890020);
inline constexpr HRESULT AUDCLNT_E_INVALID_STREAM_FLAG = hr(0x88890021);
inline constexpr HRESULT AUDCLNT_E_ENDPOINT_OFFLOAD_NOT_CAPABLE = hr(0x88890022);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_OFFLOAD_RESOURCES = hr(0x88890023);
inline constexpr HRESULT AUDCLNT_E_OFFLOAD_MODE_ONLY = hr(0x88890024);
inline constexpr HRESULT AUDCLNT_E_NONOFFLOAD_MODE_ONLY = hr(0x88890025);
inline constexpr HRESULT AUDCLNT_E_RESOURCES_INVALIDATED = hr(0x88890026);

// The system's text for a code, or nothing when it has none.
std::optional<std::string_view> system_text(HRESULT code);

// The system text, or "OS Error {code} (FormatMessageW() has no text for
// this code)" with the signed code.
std::string system_message(HRESULT code);

}  // namespace platform::audio
