// Small ELF files that carry a version note as our build stamps it, for the
// tests and benchmarks of file versions: a header, one PT_NOTE program header
// and the note, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex::test {

// The bytes of such a file for `version` ("8.91.0.123": four numbers).
std::string VersionedElf(const std::string& version);
// Writes VersionedElf(version) to `file`, creating its folders.
void WriteVersionedFile(const std::filesystem::path& file, const std::string& version);

}  // namespace orvex::test
