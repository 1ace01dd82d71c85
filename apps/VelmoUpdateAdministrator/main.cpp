// VelmoUpdateAdministrator: brings an installation's workstation files up to
// date (update/ufrmPrincipal.h says how it is started).
#include <iostream>
#include <string>
#include <vector>

#include "update/ufrmPrincipal.h"

int main(int argc, char** argv) {
  try {
    return orvex::VelmoUpdateAdministratorMain(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "VelmoUpdateAdministrator: " << e.what() << "\n";
    return 1;
  }
}
