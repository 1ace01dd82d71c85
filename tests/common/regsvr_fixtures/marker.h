// Appends a line to the file named by ORVEX_REGSVR_MARKER, so a test sees
// which entry point ran.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void WriteMarker(const char* line) {
  const char* path = std::getenv("ORVEX_REGSVR_MARKER");
  if (!path) return;
  if (std::FILE* f = std::fopen(path, "ae")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}
