// The digest check of a downloaded model file: SHA-256 over the whole file
// compared exactly with the catalog's lower-case digest. A file that does
// not match, or cannot be read, is removed, so that the next attempt starts
// from nothing instead of resuming damaged bytes.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/download/space_rate.hpp"
#include "platform/files/files.hpp"

namespace vocarin::models {

inline constexpr std::string_view kDownloadLogTarget = "vocarin_app_lib::models::download";

// Hashes the file in 64 KiB blocks and compares; logs the verified record
// or the mismatch with both digests; on a mismatch or a failed open or read
// removes the file (a failed removal is ignored) and returns the error
// text.
std::expected<void, std::string> verify_download(platform::files::FileSystem& files, const std::filesystem::path& path,
                                                 std::string_view expected_sha256, std::string_view model_id);

// Reports Verifying, runs `verify_download` (on the calling thread: the
// download already runs on a blocking one), and reports Downloading on a
// match. An exception escaping the check becomes "SHA256 task panicked:
// {what}" and leaves the file in place.
std::expected<void, std::string> sha256_file(platform::files::FileSystem& files, const std::filesystem::path& path,
                                             std::string_view expected_sha256, std::string_view model_id,
                                             const ReportFunction& report);

}  // namespace vocarin::models
