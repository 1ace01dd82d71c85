#include "common/uOvSharedMem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/USharedMem.h"
#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/state_root.h"
#include "tests/support/forked_holder.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ForkedHolder;
using ::testing::HasSubstr;

// A session of its own: a state root, a log that takes every entry, and a
// scripted user interface. Markers this process published go with it.
class Session {
 public:
  Session() {
    const std::string data = TOvApplication::GetCommonDataFolder();
    std::string config = LogIniDefaultConfig(data + "Logs/");
    const std::string level = "Archivo_Texto_Nivel=1\n";
    config.replace(config.find(level), level.size(), "Archivo_Texto_Nivel=4095\n");
    test::WriteFile(data + kLogIniName, config);
    chmod((data + kLogIniName).c_str(), 0644);
    ResetLogFileForTests();
    auto ui = std::make_unique<ScriptedUi>();
    ui_ = ui.get();
    SetUi(std::move(ui));
  }
  ~Session() {
    LiberaSharedMemParaVelmo();
    SetUi(nullptr);
    ResetLogFileForTests();
  }

  const test::TempRoot& root() const { return root_; }
  const ScriptedUi& ui() const { return *ui_; }
  std::string Log() const { return test::ReadFile(LogFile().GetLogFile()); }

 private:
  test::TempRoot root_;
  ScriptedUi* ui_ = nullptr;
};

// The blocks a child holds until it leaves.
std::vector<std::unique_ptr<TSharedMemory>> held_by_child;

// What runs in another process of the session before this one starts.
using Other = std::function<std::unique_ptr<ForkedHolder>()>;

Other ClientOf(const std::string& user) {
  return [user] {
    return std::make_unique<ForkedHolder>(
        [user] { return IniSharedMemParaVelmo(user) ? std::string("1") : std::string("0"); },
        [] { LiberaSharedMemParaVelmo(); });
  };
}

Other HolderOf(const std::vector<std::string>& names) {
  return [names] {
    return std::make_unique<ForkedHolder>(
        [names] {
          for (const std::string& name : names) {
            held_by_child.push_back(std::make_unique<TSharedMemory>());
            held_by_child.back()->SetBlockName(name);
            held_by_child.back()->SetBlockSize(kTamanoMarca);
          }
          return std::string("1");
        },
        [] { held_by_child.clear(); });
  };
}

TEST(IniSharedMemParaVelmoTest, DecidesFromTheMarkersFoundInTheSession) {
  struct Case {
    const char* name;
    Other other;
    bool other_is_killed;
    bool result;
    bool message;
  } cases[] = {
      {"no client runs", nullptr, false, true, false},
      {"the same user's client runs", ClientOf("DOM\\ANA"), false, false, false},
      {"another user's client runs", ClientOf("DOM\\LUIS"), false, true, false},
      {"the same user's client was killed", ClientOf("DOM\\ANA"), true, true, false},
      {"an older client runs", HolderOf({kMarcaCliente}), false, false, true},
      {"an older client of the same user runs",
       HolderOf({kMarcaCliente, std::string(kMarcaClienteUsuario) + "DOM\\ANA"}), false, false,
       true},
      {"only this generation's marker is held", HolderOf({kMarcaClienteExt}), false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    std::unique_ptr<ForkedHolder> other;
    if (c.other) {
      other = c.other();
      ASSERT_EQ(other->Report(), "1");
      if (c.other_is_killed) other->Kill();
    }
    EXPECT_EQ(IniSharedMemParaVelmo("DOM\\ANA"), c.result);
    if (c.message) {
      ASSERT_EQ(session.ui().Log().size(), 1u);
      EXPECT_EQ(session.ui().Log()[0].text, kCierreControlador);
      EXPECT_EQ(session.ui().Log()[0].text,
                "Cierre el controlador del sistema que se está ejecutando y vuelva a ejecutar "
                "esta opción");
    } else {
      EXPECT_TRUE(session.ui().Log().empty());
    }
  }
}

TEST(IniSharedMemParaVelmoTest, MarkersStayUntilReleased) {
  Session session;
  ASSERT_TRUE(IniSharedMemParaVelmo("DOM\\ANA"));
  const fs::path user_marker =
      UserRuntimeDir() / MarkerFileName(std::string(kMarcaClienteUsuario) + "DOM\\ANA");
  EXPECT_TRUE(fs::exists(user_marker));
  EXPECT_FALSE(IniSharedMemParaVelmo("DOM\\ANA")) << "its own markers are held";
  LiberaSharedMemParaVelmo();
  EXPECT_FALSE(fs::exists(user_marker));
  EXPECT_TRUE(IniSharedMemParaVelmo("DOM\\ANA"));
}

TEST(IniSharedMemParaVelmoTest, LogsEachMarkerAndTheDecision) {
  Session session;
  auto older = HolderOf({kMarcaCliente})();
  ASSERT_EQ(older->Report(), "1");
  EXPECT_FALSE(IniSharedMemParaVelmo("DOM\\ANA"));
  older->Kill();
  LiberaSharedMemParaVelmo();
  EXPECT_TRUE(IniSharedMemParaVelmo("DOM\\LUIS"));
  const std::string log = session.Log();
  for (const char* entry : {
           "IniSharedMemParaVelmo: User: DOM\\ANA",
           "  Local\\VELMO_CLIENT:      --> Result = True",
           "  Local\\VELMO_CLIENT_EXT:      --> Result = False",
           "  Local\\VELMO_CLIENT_DOM\\ANA:      --> Result = False",
           "IniSharedMemParaVelmo: User: DOM\\ANA     --> Result = False",
           "IniSharedMemParaVelmo: el controlador del sistema Dravserv no forma parte de este "
           "sistema; no se inicia",
           "  Local\\VELMO_CLIENT_DOM\\LUIS:      --> Result = False",
           "IniSharedMemParaVelmo: User: DOM\\LUIS     --> Result = True",
       }) {
    EXPECT_THAT(log, HasSubstr(entry));
  }
}

TEST(IniSharedMemParaVelmoTest, WithoutAUserTheMessageGoesToTheLog) {
  Session session;
  SetUi(std::make_unique<HeadlessUi>());
  auto older = HolderOf({kMarcaCliente})();
  ASSERT_EQ(older->Report(), "1");
  EXPECT_FALSE(IniSharedMemParaVelmo("DOM\\ANA"));
  EXPECT_THAT(session.Log(), HasSubstr(kCierreControlador));
}

TEST(IniSharedMemParaVelmoTest, AMarkerThatCannotBeMadeIsLoggedAndRaised) {
  Session session;
  fs::create_directories(UserRuntimeDir());
  chmod(UserRuntimeDir().c_str(), 0700);
  fs::create_symlink("/nonexistent", UserRuntimeDir() / MarkerFileName(kMarcaClienteExt));
  try {
    IniSharedMemParaVelmo("DOM\\ANA");
    ADD_FAILURE() << "no error";
  } catch (const ESharedMemory& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("No se pudo manejar la creación del archivo de mapeo (Error: "));
  }
  EXPECT_THAT(session.Log(), HasSubstr("CreoSharedMem: Local\\VELMO_CLIENT_EXT (Excepción: "));
  EXPECT_THAT(session.Log(), HasSubstr("  Local\\VELMO_CLIENT:      --> Result = False"));
}

TEST(IniSharedMemParaVelmoTest, AnotherAccountsClientKeepsMarkersOfItsOwn) {
  test::ThrowawayUser other("marcas");
  if (!other.ok()) GTEST_SKIP() << test::ThrowawayUser::SkipReason();
  Session session;
  ASSERT_TRUE(IniSharedMemParaVelmo("DOM\\ANA"));
  // The other account reaches its own runtime folder through the test's root,
  // and finds its level of run/user made for it, as the login manager does.
  chmod(session.root().path().c_str(), 0755);
  const fs::path its_level = session.root() / ("run/user/" + std::to_string(other.uid()));
  fs::create_directory(its_level);
  ASSERT_EQ(chown(its_level.c_str(), other.uid(), other.gid()), 0);
  ASSERT_EQ(chmod(its_level.c_str(), 0700), 0);
  EXPECT_EQ(other.RunAs([] { return IniSharedMemParaVelmo("DOM\\ANA") ? 0 : 1; }), 0);
  struct stat st;
  const fs::path its_folder = its_level / "orvex";
  ASSERT_EQ(stat(its_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other.uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace orvex
