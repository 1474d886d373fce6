#pragma once
// The file work behind file_info and read_chunk. Plain values in, values out: both run off the
// main loop, each on its own file handle.
#include <cstdint>
#include <string>

#include "platform/bridge_message.h"
#include "support/file_error.h"

namespace lw {

// Largest file file_info accepts.
inline constexpr std::int64_t kMaxLoggerFileSize = 314'572'800;
// Most bytes one read_chunk returns.
inline constexpr std::int64_t kMaxChunkLength = 33'554'432;

// {"sha256": 64 lowercase hex digits, "logger": the header record or null}.
// Throws BridgeError "File too large for a logger file." or FileError. A symbolic link is refused.
Json fileInfo(const std::string& path);

// Up to `length` bytes from `offset`: fewer at the end of the file, none at or past it. Read straight
// into a block of the platform's kind (makeByteBlock). Throws FileError. A symbolic link is refused.
PageBytes readChunk(const std::string& path, std::int64_t offset, std::int64_t length);

}  // namespace lw
