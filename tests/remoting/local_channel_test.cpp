#include "remoting/local_channel.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "remoting/local_caller.h"
#include "remoting/local_client.h"
#include "remoting/local_server.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "platform/state_root.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

constexpr const char* kProgId = "OrvexPrueba.Servidor";
constexpr const char* kServerClsid = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}";
constexpr const char* kChildClsid = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E12}";

std::string ServerPath() { return std::string(ORVEX_BIN_DIR) + "/fixtures/AutomationTestServer"; }

// An object of the test process that the server may call back.
class TClientEcho : public AutomationObject {
 public:
  std::string ClassName() const override { return "TClienteEco"; }
  // The process that made the last call, as the channel told the member.
  std::optional<LocalCaller> last_caller;

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{Method<TClientEcho>("Echo", 1, [](TClientEcho& self, std::vector<Variant>& args) {
      self.last_caller = CurrentLocalCaller();
      Argument(args, 1).DerefMutable() = Variant("cliente: " + Argument(args, 0).Deref().ToText());
      return Variant(std::string("hecho"));
    })};
    return table;
  }
};

// An object of the test process whose Fail() refuses with a code of its own.
class TClientRefuser : public AutomationObject {
 public:
  std::string ClassName() const override { return "TClienteQueRehusa"; }

 protected:
  const MemberTable& Members() const override {
    static const MemberTable table{
        Method<TClientRefuser>("Fail", 1, [](TClientRefuser&, std::vector<Variant>&) -> Variant {
          throw AutomationError(kHrAccessDenied, "Acceso denegado");
        })};
    return table;
  }
};

Variant Call(const DispatchPtr& object, const std::string& name, std::vector<Variant> args = {},
             uint16_t flags = DISPATCH_METHOD) {
  return CallByName(*object, name, flags, std::move(args));
}

int32_t ServerPid(const DispatchPtr& object) {
  return Call(object, "ProcessId", {}, DISPATCH_PROPERTYGET).ToInt32();
}

class LocalChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RunResult reg = test::Run({ServerPath(), "/regserver"});
    ASSERT_EQ(reg.status, 0) << reg.err;
    files_ = LocalServerFilesFor(ServerPath());
  }
  void TearDown() override {
    CloseLocalConnections();
    EXPECT_TRUE(WaitForServerEnd()) << "the server did not end";
  }

  // The server has ended once nobody holds its instance lock.
  bool WaitForServerEnd() {
    for (int i = 0; i < 3000; ++i) {
      if (FileLock(files_.instance_lock, true).held()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int Starts() { return static_cast<int>(Split(Trim(test::ReadFile(root_ / "started.txt")), '\n').size()); }

  test::TempRoot root_;
  LocalServerFiles files_;
};

TEST_F(LocalChannelTest, MembersKnowTheProgramThatCalls) {
  DispatchPtr server = CreateAutomationObject(kProgId);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(Call(server, "CallerId", {}, DISPATCH_PROPERTYGET).ToInt32(), getpid());

  // A call back is the server's request: inside it the caller is the server,
  // and once it is answered nobody calls.
  auto mine = std::make_shared<TClientEcho>();
  Call(server, "CallBack", {Variant::Dispatch(mine), Variant("x")});
  ASSERT_TRUE(mine->last_caller.has_value());
  EXPECT_EQ(mine->last_caller->pid, ServerPid(server));
  EXPECT_EQ(mine->last_caller->uid, geteuid());
  EXPECT_FALSE(CurrentLocalCaller().has_value());

  // An in-process call has no caller of another program.
  Variant reply;
  Call(mine, "Echo", {Variant("y"), Variant::ByRef(&reply)});
  EXPECT_FALSE(mine->last_caller.has_value());
}

TEST_F(LocalChannelTest, CreatesByProgIdFromItsServerAndCallsComeBack) {
  DispatchPtr server = CreateAutomationObject(kProgId);
  ASSERT_NE(server, nullptr);
  EXPECT_NE(ServerPid(server), getpid());

  Variant reply;
  EXPECT_EQ(Call(server, "Echo", {Variant("hola"), Variant::ByRef(&reply)}).ToText(), "ECO hola");
  EXPECT_EQ(reply.ToText(), "eco: hola");

  // An object of the server passed back arrives there as the original.
  DispatchPtr child = Call(server, "MakeChild").ToDispatch();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(Call(child, "Name", {}, DISPATCH_PROPERTYGET).ToText(), "hijo");
  EXPECT_TRUE(Call(server, "IsMine", {Variant::Dispatch(child)}).ToBool());

  // An object of ours travels by reference and is called back during the call.
  auto mine = std::make_shared<TClientEcho>();
  EXPECT_EQ(Call(server, "CallBack", {Variant::Dispatch(mine), Variant("x")}).ToText(), "hecho / cliente: x");
  EXPECT_FALSE(Call(server, "IsMine", {Variant::Dispatch(mine)}).ToBool());

  // The member's exception text is the call's error.
  try {
    Call(server, "Fail");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Fallo provocado por la prueba (TST001)");
  }

  // By CLSID the same server serves.
  auto by_id = FindServerClass(kProgId);
  ASSERT_TRUE(by_id);
  DispatchPtr second = CreateAutomationObject(by_id->clsid);
  EXPECT_EQ(ServerPid(second), ServerPid(server));
  EXPECT_EQ(Call(server, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32(), 3);

  // Releasing the last object ends a server started with -EMBEDDING, even
  // though our connection stays open.
  child.reset();
  second.reset();
  server.reset();
  EXPECT_TRUE(WaitForServerEnd());
  EXPECT_FALSE(std::filesystem::exists(files_.socket));
  EXPECT_EQ(Starts(), 1);

  // The next creation finds our old connection closed and starts it again.
  DispatchPtr again = CreateAutomationObject(kProgId);
  EXPECT_EQ(Call(again, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32(), 1);
  EXPECT_EQ(Starts(), 2);
}

TEST_F(LocalChannelTest, ErrorCodesTravelBothWays) {
  DispatchPtr server = CreateAutomationObject(kProgId);
  struct Case {
    std::string member;
    std::vector<Variant> args;
    int32_t code;
    std::string text;
  } cases[] = {
      // A class the server cannot create, told apart from a member's failure.
      {"Create", {Variant("OrvexPrueba.Nada")}, kHrClassNotRegistered, "Clase no registrada: OrvexPrueba.Nada"},
      {"Fail", {}, kHrUnexpected, "Fallo provocado por la prueba (TST001)"},
      // The server calls our object, which refuses; the code comes back.
      {"Relay", {Variant::Dispatch(std::make_shared<TClientRefuser>())}, kHrAccessDenied, "Acceso denegado"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.member);
    try {
      Call(server, c.member, c.args);
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST_F(LocalChannelTest, HiddenClassIsNotCreatableFromOutside) {
  try {
    CreateAutomationObject("OrvexPrueba.Hijo");
    ADD_FAILURE() << "created";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.code(), kHrClassNotRegistered);
    EXPECT_EQ(std::string(e.what()), "Clase no registrada: OrvexPrueba.Hijo");
  }
  // Asked of the server itself by its class identifier, it refuses too.
  try {
    CreateFromLocalServer(ServerPath(), kChildClsid);
    ADD_FAILURE() << "created";
  } catch (const AutomationError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Object not available: ") + kChildClsid);
  }
  // Written into the registry by hand with the check value, it stays refused.
  Registry classes(RootKey::kClassesRoot);
  classes.Write(std::string("CLSID\\") + kChildClsid, kDefaultCheckValue, RegValue::String("1"));
  try {
    CreateFromLocalServer(ServerPath(), kChildClsid);
    ADD_FAILURE() << "created";
  } catch (const AutomationError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Object not available: ") + kChildClsid);
  }
}

TEST_F(LocalChannelTest, RegistrationMarksTheClassAndWithoutTheMarkItIsRefused) {
  Registry classes(RootKey::kClassesRoot);
  std::string entry = std::string("CLSID\\") + kServerClsid;
  std::optional<RegValue> mark = classes.Read(entry, "Sockets");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->text, "1");

  classes.DeleteValue(entry, "Sockets");
  for (std::string name : {std::string(kProgId), std::string(kServerClsid)}) {
    SCOPED_TRACE(name);
    try {
      CreateAutomationObject(name);
      ADD_FAILURE() << "created";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.code(), kHrFail);
      EXPECT_EQ(std::string(e.what()), std::string("Object not available: ") + kServerClsid);
    }
  }
  // Registered again, the same running server creates it.
  test::RunResult reg = test::Run({ServerPath(), "/regserver"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_NE(ServerPid(CreateAutomationObject(kProgId)), getpid());
}

TEST_F(LocalChannelTest, TwoCreatorsAtOnceStartTheServerOnce) {
  SpawnOptions options;
  Subprocess first({ServerPath(), "--hold", kProgId, "1"}, options);
  Subprocess second({ServerPath(), "--hold", kProgId, "1"}, options);
  auto ready = [](Subprocess& p) {
    for (int i = 0; i < 600 && p.out().find('\n') == std::string::npos && !p.Ended(); ++i) {
      p.Wait(std::chrono::milliseconds(50));
    }
    return Trim(p.out());
  };
  std::string a = ready(first), b = ready(second);
  EXPECT_EQ(a.rfind("listo ", 0), 0u) << a << first.err();
  EXPECT_EQ(a, b);
  EXPECT_EQ(Starts(), 1);
  first.Kill();
  second.Kill();
  first.Wait(std::chrono::seconds(10));
  second.Wait(std::chrono::seconds(10));
}

TEST_F(LocalChannelTest, AConnectionThatEndsReleasesItsObjects) {
  DispatchPtr server = CreateAutomationObject(kProgId);
  Subprocess holder({ServerPath(), "--hold", kProgId, "3"});
  for (int i = 0; i < 600 && holder.out().empty() && !holder.Ended(); ++i) {
    holder.Wait(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(Trim(holder.out()), "listo " + std::to_string(ServerPid(server))) << holder.err();
  EXPECT_EQ(Call(server, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32(), 4);

  holder.Kill();
  holder.Wait(std::chrono::seconds(10));
  int live = 0;
  for (int i = 0; i < 1000; ++i) {
    live = Call(server, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32();
    if (live == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live, 1);
}

// A thread (or a program) that ends without closing its connections must
// not touch its loop after the loop is gone; the server then sees the
// connection end and releases what it held for us.
TEST_F(LocalChannelTest, AThreadThatEndsWithOpenConnectionsEndsCleanly) {
  DispatchPtr server = CreateAutomationObject(kProgId);
  std::thread creator([] {
    DispatchPtr mine = CreateAutomationObject(kProgId);
    EXPECT_EQ(Call(mine, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32(), 2);
  });
  creator.join();
  int live = 0;
  for (int i = 0; i < 1000; ++i) {
    live = Call(server, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32();
    if (live == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live, 1);
}

TEST_F(LocalChannelTest, APeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  DispatchPtr server = CreateAutomationObject(kProgId);
  // Let anyone reach the socket, so that only the server's own check stands.
  std::filesystem::path dir = files_.socket.parent_path();
  for (std::filesystem::path p = dir; p != root_.path().parent_path(); p = p.parent_path()) {
    ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
  }
  ASSERT_EQ(chmod(files_.socket.c_str(), 0777), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Raw system calls only: this child of a threaded process becomes nobody
    // and asks the server to create a class.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, files_.socket.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(11);
    uint8_t request[8] = {0x04, 0xDA, 0, 0, 0, 0, 0, 0};
    [[maybe_unused]] ssize_t sent = send(fd, request, sizeof request, MSG_NOSIGNAL);
    uint8_t answer[8];
    ssize_t got = recv(fd, answer, sizeof answer, 0);
    _exit(got <= 0 ? 0 : 12);  // closed without a word: refused
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  chmod(dir.c_str(), 0700);
  chmod(root_.path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The server still serves its own user.
  EXPECT_EQ(Call(server, "LiveObjects", {}, DISPATCH_PROPERTYGET).ToInt32(), 1);
}

TEST(LocalChannel, ClassesOfThisProcessAreCreatedInProcess) {
  test::TempRoot root;
  constexpr const char* kId = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E99}";
  ClassRegistry::Instance().Add({"OrvexPrueba.Local", kId, "", false, "",
                                 [] { return std::make_shared<TClientEcho>(); }});
  EXPECT_EQ(CreateAutomationObject("OrvexPrueba.Local")->ClassName(), "TClienteEco");
  EXPECT_EQ(CreateAutomationObject(kId)->ClassName(), "TClienteEco");
  ClassRegistry::Instance().Clear();
  try {
    CreateAutomationObject("OrvexPrueba.Local");
    ADD_FAILURE() << "created";
  } catch (const AutomationError& e) {
    EXPECT_EQ(std::string(e.what()), "Clase no registrada: OrvexPrueba.Local");
  }
}

TEST(LocalChannel, RuntimeFolderOfAnotherModeIsRefused) {
  test::TempRoot root;
  std::filesystem::path dir = EnsureRuntimeDir();
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  chmod(dir.c_str(), 0755);
  try {
    EnsureRuntimeDir();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Carpeta de ejecución no segura: " + dir.string());
  }
}

TEST(LocalChannel, RuntimeFolderIsMadeLevelByLevelWithItsModes) {
  test::TempRoot root;
  std::filesystem::path dir = EnsureRuntimeDir();
  std::filesystem::path user = dir.parent_path();
  struct {
    std::filesystem::path level;
    mode_t mode;
  } expected[] = {{root / "run", 0755}, {root / "run/user", 0755}, {user, 0700}, {dir, 0700}};
  for (const auto& e : expected) {
    struct stat st;
    ASSERT_EQ(lstat(e.level.c_str(), &st), 0) << e.level;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.level;
    EXPECT_EQ(st.st_uid, geteuid()) << e.level;
  }
}

TEST(LocalChannel, ALevelAboveTheRuntimeFolderOfAnotherUserIsNamedInTheRefusal) {
  test::ThrowawayUser other("runtime");
  if (!other.ok()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  struct Case {
    std::string name;
    std::string level;  // below the root
    bool foreign_owner;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"shared level made by another user", "run/user", true, 0755,
       "pertenece al usuario " + other.login() + " (" + std::to_string(other.uid()) + ")"},
      {"the user's level made by another user", "run/user/" + std::to_string(getuid()), true, 0700,
       "pertenece al usuario " + other.login() + " (" + std::to_string(other.uid()) + ")"},
      {"shared level anyone can write", "run/user", false, 0777,
       "otros usuarios pueden escribir en ella"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    std::filesystem::path level = root / c.level;
    std::filesystem::create_directories(level);
    ASSERT_EQ(chmod(level.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(chown(level.c_str(), other.uid(), other.gid()), 0);
    }
    try {
      EnsureRuntimeDir();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Carpeta de ejecución no segura: " + level.string() + " (" + c.why + ")");
    }
    EXPECT_FALSE(std::filesystem::exists(UserRuntimeDir()));
  }
}

}  // namespace
}  // namespace orvex
