// ovrecordset: looks into persisted recordsets and converts them from and to
// CSV; the commands are RunRecordsetTool's (platform/data/recordset_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "platform/data/recordset_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvex::RunRecordsetTool(args, std::cout, std::cerr);
}
