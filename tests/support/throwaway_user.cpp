#include "tests/support/throwaway_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/support/temp_root.h"

namespace orvex::test {

namespace {

const char* const kUserAdd = "/usr/sbin/useradd";
const char* const kUserDel = "/usr/sbin/userdel";

}  // namespace

bool ThrowawayUser::Available() { return SkipReason().empty(); }

std::string ThrowawayUser::SkipReason() {
  if (geteuid() != 0) return "se necesita root para crear un usuario de prueba";
  if (!std::filesystem::exists(kUserAdd)) return "no existe " + std::string(kUserAdd);
  return "";
}

ThrowawayUser::ThrowawayUser(const std::string& tag) {
  if (!Available()) return;
  static std::atomic<int> counter{0};
  login_ = "orvt" + tag + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  RunResult made = Run({kUserAdd, "--no-create-home", "--user-group", "--shell",
                        "/usr/sbin/nologin", login_});
  if (made.status != 0) return;
  passwd* pw = getpwnam(login_.c_str());
  if (pw == nullptr) return;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  ok_ = true;
}

ThrowawayUser::~ThrowawayUser() {
  if (!login_.empty()) Run({kUserDel, "--force", login_});
}

int ThrowawayUser::RunAs(const std::function<int()>& body) const {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    gid_t groups[] = {gid_};
    if (setgroups(1, groups) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
    unsetenv("HOME");
    int rc = 125;
    try {
      rc = body();
    } catch (...) {
      rc = 124;
    }
    _exit(rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace orvex::test
