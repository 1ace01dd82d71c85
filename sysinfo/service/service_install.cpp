#include "sysinfo/service/service_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/state_root.h"
#include "sysinfo/service/OvSysInfoService.h"
#include "sysinfo/service/secret_store.h"

extern char** environ;

namespace orvex {

namespace fs = std::filesystem;

namespace {

const std::string kUnitName = std::string(kOvSysInfoServiceName) + ".service";

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A value for a unit file line. systemd expands "%" specifiers everywhere
// and, in command lines, "$" variables; a value with blanks, quotes or
// backslashes goes in double quotes with those escaped.
std::string UnitValue(const std::string& text, bool command) {
  if (HasControlCharacter(text)) {
    throw ServiceInstallError("La ruta contiene caracteres de control: no se puede escribir en la unidad.");
  }
  bool quote = false;
  std::string escaped;
  for (char c : text) {
    if (c == '%') {
      escaped += "%%";
    } else if (c == '$' && command) {
      escaped += "$$";
    } else if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
      quote = true;
    } else {
      if (c == ' ' || c == '\'' || c == ';') quote = true;
      escaped += c;
    }
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// A free text (Description=): taken as it is, except for specifiers.
std::string UnitText(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

// Runs systemctl with `args`, its output left to ours. Throws when it cannot
// start or ends with an error.
void Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, "systemctl", &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw ServiceInstallError("No fue posible ejecutar " + command + ": " + std::strerror(error));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw ServiceInstallError("La orden " + command + " terminó con error.");
  }
}

// Writes `text` to `path` through a temporary file in the same folder.
void WriteFileAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw ServiceInstallError("No fue posible escribir " + path.string() + ": " +
                              std::strerror(errno));
  }
  fchmod(fd, 0644);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    unlink(temporary.c_str());
    throw ServiceInstallError("No fue posible escribir " + path.string() + ": " + reason);
  }
}

}  // namespace

// What the service may do, and nothing more (see the README's section on the
// unit). Kept on purpose: root, since the service acts for every user under
// each one's file-system identity (CAP_SETUID, CAP_SETGID), gives installed
// files to root and fixes the owners of the folders it makes (CAP_CHOWN,
// CAP_FOWNER), reads what an administrator names without owning it
// (CAP_DAC_READ_SEARCH) and ends services' processes (CAP_KILL); the network,
// since it listens on TCP and asks remote application servers; write access
// outside /usr, /boot and /etc, since installations put their folders
// anywhere, also later. Everything else is dropped.
constexpr const char* kConfinement =
    "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_FOWNER "
    "CAP_DAC_READ_SEARCH CAP_KILL\n"
    "NoNewPrivileges=yes\n"
    "SystemCallFilter=@system-service @setuid @chown\n"
    "SystemCallErrorNumber=EPERM\n"
    "SystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "ProtectSystem=full\n"
    "UMask=0022\n";

std::string OvSysInfoUnitText(const fs::path& program) {
  std::string text =
      "[Unit]\n"
      "Description=" + UnitText(kOvSysInfoDisplayName) + "\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" + UnitValue(program.string(), true) + "\n"
      "Restart=on-failure\n";
  const fs::path root = StateRoot();
  if (root != "/") text += "Environment=" + UnitValue("ORVEX_ROOT=" + root.string(), false) + "\n";
  text += kConfinement;
  // Its own folders stay writable where ProtectSystem= freezes the rest: the
  // key file's, and the program's (AUTOCOPYFILE replaces the program). "-":
  // a folder that is missing is no reason not to start.
  text += "ReadWritePaths=" + UnitValue("-" + SecretKeyFile().parent_path().string(), false) + " " +
          UnitValue("-" + program.parent_path().string(), false) + "\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

bool SystemdManagesThisRoot() {
  std::error_code ec;
  return StateRoot() == "/" && fs::is_directory("/run/systemd/system", ec);
}

void InstallOvSysInfoService(const fs::path& program) {
  WriteFileAtomically(SystemdUnitPath(kUnitName), OvSysInfoUnitText(program));
  try {
    Registry(RootKey::kLocalMachine)
        .Write(kOvSysInfoServiceKey, "Description", RegValue::ExpandString(kOvSysInfoDescription));
  } catch (const std::exception&) {
    // The description only decorates the service; its absence changes nothing.
  }
  if (SystemdManagesThisRoot()) {
    Systemctl({"daemon-reload"});
    Systemctl({"enable", kUnitName});
  }
  try {
    EnsureSecretKeyFile();
  } catch (const std::exception& e) {
    throw ServiceInstallError(std::string("No fue posible crear el archivo de llaves del servicio: ") +
                              e.what());
  }
}

void UninstallOvSysInfoService() {
  const fs::path unit = SystemdUnitPath(kUnitName);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(unit, ec))) {
    throw ServiceInstallError(std::string("El servicio ") + kOvSysInfoServiceName +
                              " no está instalado.");
  }
  const bool systemd = SystemdManagesThisRoot();
  if (systemd) Systemctl({"disable", kUnitName});
  if (!fs::remove(unit, ec) && ec) {
    throw ServiceInstallError("No fue posible quitar " + unit.string() + ": " + ec.message());
  }
  if (systemd) Systemctl({"daemon-reload"});
  try {
    Registry(RootKey::kLocalMachine).DeleteKey(kOvSysInfoServiceKey);
  } catch (const std::exception&) {
    // As at installation: the key holds only the description.
  }
}

}  // namespace orvex
