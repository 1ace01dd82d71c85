// File versions: the version note that our build stamps into every program
// (cmake/Orvex.cmake) and its reader. The note stands where a version
// resource stands on the product's original platform: a file without one,
// or that is no ELF file at all, has no version.
//
// The note: an ELF note section ".note.orvex.version" (also reachable as a
// PT_NOTE segment) whose entry has the owner "Orvex", the type 1 and a
// descriptor of four 32-bit numbers in the file's byte order: major, minor,
// release, build. Read as the text "8.91.0.123".
//
// The reader never trusts what the file claims: every offset and size is
// checked against the file's length and small bounds before anything is
// read, so a truncated or hostile file reads as "no version".
// Thread rule: free functions without shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex {

inline constexpr const char* kVersionNoteSection = ".note.orvex.version";
inline constexpr const char* kVersionNoteOwner = "Orvex";
inline constexpr uint32_t kVersionNoteType = 1;

// The version text of `file` ("1.0.0.0"); empty when the file does not
// exist, cannot be read, is no ELF file or carries no version note.
std::string ReadFileVersion(const std::filesystem::path& file);

// The same from an open descriptor (read with pread; the offset is kept).
std::string ReadFileVersionFd(int fd);

// The same from the whole content of a file held in memory.
std::string ReadFileVersionBytes(std::string_view bytes);

}  // namespace orvex
