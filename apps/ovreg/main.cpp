// ovreg: the registry tool. Queries, adds, deletes, imports and exports
// registry keys; the commands are RunRegTool's (platform/reg_tool.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/reg_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvex::RunRegTool(args, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO));
}
