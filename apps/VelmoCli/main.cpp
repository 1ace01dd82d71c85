// VelmoCli: the per-user session server of the platform
// (client/session/velmocli_program.h says how it is started).
#include <iostream>
#include <string>
#include <vector>

#include "client/session/velmocli_program.h"
#include "remoting/local_client.h"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = orvex::VelmoCliMain(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "VelmoCli: " << e.what() << "\n";
  }
  orvex::CloseLocalConnections();
  return status;
}
