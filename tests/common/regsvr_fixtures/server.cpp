// An executable server for the registration tests. It writes its arguments,
// one a line, to the file ORVEX_REGSVR_ARGV names (whole or not at all), then
// sleeps ORVEX_REGSVR_SLEEP seconds and exits with ORVEX_REGSVR_EXIT, when
// those are set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* path = std::getenv("ORVEX_REGSVR_ARGV")) {
    std::string temp = std::string(path) + ".part";
    if (std::FILE* f = std::fopen(temp.c_str(), "we")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
      std::rename(temp.c_str(), path);
    }
  }
  if (const char* seconds = std::getenv("ORVEX_REGSVR_SLEEP")) sleep(std::atoi(seconds));
  const char* status = std::getenv("ORVEX_REGSVR_EXIT");
  return status ? std::atoi(status) : 0;
}
