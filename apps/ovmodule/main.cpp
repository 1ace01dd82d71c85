// ovmodule: a module program reduced to its logon (clients/cpp/ovmodule_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "clients/cpp/ovmodule_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvex::RunOvModule(args, std::cin, std::cout, std::cerr);
}
