/*
 * Builds the program's file paths under a state root. The root comes from ORVEX_ROOT and is "/"
 * when that is unset or empty. A few folders can instead be set directly through their own
 * environment variables.
 */
#include "platform/state_root.h"

#include <unistd.h>

#include <cstdlib>

namespace orvex {
namespace fs = std::filesystem;

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both give "".
  return v ? std::string(v) : std::string();
}
}  // namespace

fs::path StateRoot() {
  std::string root = Env("ORVEX_ROOT");
  return root.empty() ? fs::path("/") : fs::path(root);
}

fs::path BelowRoot(const fs::path& relative) {
  // relative_path drops any leading "/", so with root "/tmp/r", both "etc" and "/etc" give
  // "/tmp/r/etc".
  return StateRoot() / relative.relative_path();
}

fs::path MachineHivePath() { return BelowRoot("var/lib/orvex/registry/HKLM.reg"); }

fs::path UserHivePath(const std::string& login) {
  return BelowRoot("var/lib/orvex/registry/users") / (login + ".reg");
}

fs::path DefaultCommonAppData() { return BelowRoot("var/lib"); }

fs::path CommonProgramFilesDir() {
  std::string v = Env("CommonProgramFiles");
  return v.empty() ? BelowRoot("opt") : fs::path(v);
}

fs::path WindowsDir() {
  std::string v = Env("WINDIR");
  return v.empty() ? BelowRoot("opt/Orvex/windows") : fs::path(v);
}

fs::path UserRuntimeDir() {
  std::string xdg = Env("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only with the real root; under any other root the folder is built from
  // the uid.
  if (StateRoot() == fs::path("/") && !xdg.empty()) return fs::path(xdg) / "orvex";
  return BelowRoot("run/user") / std::to_string(getuid()) / "orvex";
}

fs::path ServiceStateFile() { return BelowRoot("run/orvex/OvSysInfo.state"); }

fs::path SecretKeyFile() { return BelowRoot("etc/orvex/secret.key"); }

fs::path SystemdUnitPath(const std::string& unit) {
  return BelowRoot("etc/systemd/system") / unit;
}

}  // namespace orvex
