// Service supervision on a real runsvdir with services of the test's own, a
// real SQLite dictionary and a registrations file, driven through the
// administration service's operations. The supervision's clock runs ten
// times faster than the machine's, or is moved forward, so no test sleeps
// through the 5-second start delay or the 50-second rule.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/process_env.h"
#include "platform/service_control.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/protocol/sysinfo_settings.h"
#include "sysinfo/protocol/uOvVersionMatch.h"
#include "sysinfo/service/ServiceManager.h"
#include "sysinfo/service/Svc_SysAdmin.h"
#include "sysinfo/service/secret_store.h"
#include "tests/sysinfo/service/store_fixture.h"
#include "tests/support/wait.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A clock `scale` times faster than the machine's, which Advance moves on.
class ScaledClock : public TManagerClock {
 public:
  explicit ScaledClock(int scale) : scale_(scale) {}

  TimePoint now() override {
    auto elapsed = std::chrono::steady_clock::now() - steady_base_;
    return system_base_ + std::chrono::duration_cast<TimePoint::duration>(elapsed * scale_) +
           std::chrono::milliseconds(offset_ms_.load());
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration / scale_);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& done) override {
    auto remaining = deadline - now();
    if (remaining <= TimePoint::duration::zero()) return done();
    return cv.wait_for(lock, remaining / scale_, done);
  }
  void Advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

 private:
  const int scale_;
  const std::chrono::steady_clock::time_point steady_base_ = std::chrono::steady_clock::now();
  const TimePoint system_base_ = std::chrono::system_clock::now();
  std::atomic<int64_t> offset_ms_{0};
};

// Lines of `log` with the type code `code` whose text ends with `text`.
int CountEntries(const std::string& log, const std::string& code, const std::string& text) {
  int count = 0;
  for (std::string line : Split(log, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find("| " + code + " |") != std::string::npos && line.ends_with(text)) ++count;
  }
  return count;
}

class SupervisionTest : public StoreTest {
 protected:
  SupervisionTest() {
    folder_ = root_ / "service";
    fs::create_directories(folder_);
    WriteFile(DataFolder() + "Services.Ini", "[SysInfoService]\nServiceManager=runit\nRunitServiceFolder=" +
                                                 folder_.string() + "\nRefreshServicesTime=1\n");
    std::string config = LogIniDefaultConfig(DataFolder() + "Logs/");
    WriteFile(DataFolder() + "Log.Ini", ReplaceAll(config, "Archivo_Texto_Nivel=1\n", "Archivo_Texto_Nivel=4095\n"));
    chmod((DataFolder() + "Services.Ini").c_str(), 0644);
    chmod((DataFolder() + "Log.Ini").c_str(), 0644);
    ResetLogFileForTests();

    // 1001 has its dictionary here; 1002 has none (its string is empty).
    InstallPlatform1001(ToLower(TOvApplication::GetTerminalName()));
    InstallOther1002();
    std::string bytes;
    EXPECT_TRUE(HexDecode(CipherForInstallation("1001", "pw"), bytes));
    Velmo("1001", "ConnectionStream", RegValue::Binary(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    MakeDictionary(Root() + "/dict.db");

    WriteFile(Root() + "/registrations.ini",
              "[8.91.000 Lista 4]\nOrvTerco | |\n"
              "[8.90.000 Lista 4]\nOrvRegistrado | |\nOrvNoInstalado | |\nOrvTerco | |\n");
    chmod((Root() + "/registrations.ini").c_str(), 0644);
    TListaDeRegistraciones::SetDataFile(Root() + "/registrations.ini");

    AddService("OrvLocal", false, true);
    AddService("OrvAjeno", false, false);
    AddService("OrvRegistrado", false, false);
    AddService("OrvTerco", true, false);
    control_ = MakeServiceControl(ReadServiceControlSettings());
  }

  ~SupervisionTest() override {
    EndSysInfoServiceManager();
    if (runsvdir_) {
      // runsvdir, every runsv and every service stay in its process group.
      runsvdir_->Kill(SIGKILL);
      runsvdir_->Wait(30s);
    }
    TListaDeRegistraciones::SetDataFile({});
    ResetLogFileForTests();
  }

  // PTA09 names the services by code, PTA06 says where each code runs:
  // OrvLocal here and on another machine, OrvAjeno only on another one.
  void MakeDictionary(const std::string& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string here = ToLower(TOvApplication::GetTerminalName());
    const std::string sql =
        "CREATE TABLE PTA09 (COD_SERV TEXT, NOM_SVC TEXT);"
        "CREATE TABLE PTA06 (COD_SERV TEXT, TERMINAL TEXT);"
        "INSERT INTO PTA09 VALUES ('S1', 'OrvLocal'), ('S2', 'OrvAjeno');"
        "INSERT INTO PTA06 VALUES ('S1', '" + here + "'), ('S1', 'OTRA-MAQUINA'), ('S2', 'OTRA-MAQUINA');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Each service runs a copy of sleep named after it, so that killing by
  // file name can touch nothing but the test's own processes. A stubborn
  // one ignores TERM (the ignored signal survives the exec).
  void AddService(const std::string& name, bool stubborn, bool down) {
    const fs::path program = root_ / "bin" / (ProgramFile(name));
    fs::create_directories(program.parent_path());
    fs::copy_file(fs::canonical("/bin/sleep"), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    WriteFile(folder_ / name / "run", std::string("#!/bin/sh\n") + (stubborn ? "trap '' TERM\n" : "") +
                                          "exec " + program.string() + " 1000\n");
    fs::permissions(folder_ / name / "run", fs::perms::owner_all);
    if (down) WriteFile(folder_ / name / "down", "");
  }
  static std::string ProgramFile(const std::string& name) {
    return ToLower(name) + "_" + std::to_string(getpid());
  }

  void StartSupervisor() {
    SpawnOptions quiet;
    quiet.capture_output = false;
    runsvdir_ = std::make_unique<Subprocess>(std::vector<std::string>{"runsvdir", folder_.string()}, quiet);
    for (const char* name : {"OrvLocal", "OrvAjeno", "OrvRegistrado", "OrvTerco"}) {
      ASSERT_TRUE(Eventually([&] { return control_->State(name) != ServiceState::kUnknown; })) << name;
    }
    // Running their own programs (past the run script's shell).
    for (const char* name : {"OrvAjeno", "OrvRegistrado", "OrvTerco"}) {
      ASSERT_TRUE(Eventually([&] { return control_->ImagePath(name).filename() == ProgramFile(name); }))
          << name;
    }
  }

  bool Reaches(const std::string& name, ServiceState state) {
    return Eventually([&] { return control_->State(name) == state; });
  }
  ServiceState State(const std::string& name) { return control_->State(name); }
  bool ProgramRuns(const std::string& name) {
    for (const ProcessInfo& p : ListProcesses()) {
      if (p.image_name == ProgramFile(name)) return true;
    }
    return false;
  }

  TSvc_SysAdmin Admin() { return TSvc_SysAdmin(access_, geteuid()); }

  std::string Log() const {
    std::string log;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(DataFolder() + "Logs", ec)) log += ReadFile(entry.path());
    return log;
  }

  fs::path folder_;
  std::unique_ptr<ServiceControl> control_;
  std::unique_ptr<Subprocess> runsvdir_;
  SysInfoAccess access_ = SysInfoAccess::ForThisProcess("orvex");
  std::shared_ptr<ScaledClock> clock_ = std::make_shared<ScaledClock>(10);
};

// ------------------------------------------------------------------ list

TEST(TSysServicesTest, NamesMergeWithoutCaseAndLocalWins) {
  struct Case {
    std::vector<TSysService> added;
    std::vector<std::pair<std::string, bool>> items;
  };
  const Case cases[] = {
      {{{false, "Svc"}, {true, "SVC"}}, {{"Svc", true}}},
      {{{true, "Svc"}, {false, "svc"}}, {{"Svc", true}}},
      {{{false, "Svc"}, {false, "svc"}, {false, "Otro"}}, {{"Svc", false}, {"Otro", false}}},
  };
  for (const Case& c : cases) {
    TSysServices list;
    for (const TSysService& s : c.added) list.Add(s);
    std::vector<std::pair<std::string, bool>> items;
    for (int i = 0; i < list.Count(); ++i) items.emplace_back(list.Item(i).Name, list.Item(i).IsLocal);
    EXPECT_EQ(items, c.items);
  }
}

// ------------------------------------------------------------ supervision

TEST_F(SupervisionTest, OneCycleStartsTheLocalServiceAndStopsTheForeignOne) {
  StartSupervisor();
  ASSERT_EQ(State("OrvLocal"), ServiceState::kStopped);
  ASSERT_TRUE(Reaches("OrvAjeno", ServiceState::kRunning));
  StartSysInfoServiceManager(clock_);
  EXPECT_TRUE(Reaches("OrvLocal", ServiceState::kRunning));
  EXPECT_TRUE(Reaches("OrvAjeno", ServiceState::kStopped));
  ASSERT_TRUE(Eventually([&] { return Log().find("ESPERANDO") != std::string::npos; }));
  // Services that no dictionary lists are left alone while supervising.
  EXPECT_EQ(State("OrvRegistrado"), ServiceState::kRunning);
  EXPECT_FALSE(Admin().ServicesInterrupted());

  const std::string log = Log();
  EXPECT_GE(CountEntries(log, "INICIO", "ThSysInfoServiceManager.Execute"), 1) << log;
  EXPECT_GE(CountEntries(log, "INICIO", "ThSysInfoServiceManager.ServicesVerify"), 1);
  EXPECT_GE(CountEntries(log, "SALIDA", "TSysServices.StartOrStop"), 1);
  EXPECT_GE(CountEntries(log, "T_AUDI", "ThSysInfoServiceManager.StartServiceNow Name : OrvLocal"), 1);
  EXPECT_GE(CountEntries(log, "T_AUDI", "ThSysInfoServiceManager.StopServiceNow Name : OrvAjeno"), 1);
  EXPECT_GE(CountEntries(log, "T_AUDI", "ThSysInfoServiceManager.Execute ESPERANDO ..."), 1);
  EXPECT_GE(CountEntries(log, "#FALLA",
                         "ThSysInfoServiceManager.CheckConnection El string de conexión al diccionario "
                         "para la llave : 1002 se encuentra VACIO."),
            1);
  EXPECT_EQ(log.find("pw;"), std::string::npos) << "no password in the log";
}

TEST_F(SupervisionTest, InterruptionStopsEveryServiceAndReleaseResumesSupervision) {
  StartSupervisor();
  StartSysInfoServiceManager(clock_);
  ASSERT_TRUE(Reaches("OrvLocal", ServiceState::kRunning));

  Admin().InterruptServices();
  ASSERT_TRUE(Eventually([&] { return Admin().ServicesInterrupted(); })) << Log();
  // A killed service reads stopped once runsv has seen its end.
  for (const char* name : {"OrvLocal", "OrvAjeno", "OrvRegistrado", "OrvTerco"}) {
    EXPECT_TRUE(Reaches(name, ServiceState::kStopped)) << name;
  }
  // The service that ignored the stop was killed: its program is gone.
  EXPECT_FALSE(ProgramRuns("OrvTerco"));
  std::string log = Log();
  EXPECT_EQ(CountEntries(log, "T_AUDI", "Matando al servicio como si fuera aplicación: OrvTerco     --> Result = True"), 1)
      << log;
  EXPECT_EQ(CountEntries(log, "T_AUDI", "MatoAppWinNT: " + ProgramFile("OrvTerco") + "     --> Result = True"), 1);
  EXPECT_EQ(CountEntries(log, "SALIDA", "Deteniendo servicio: OrvTerco     --> Result = True"), 1);
  EXPECT_EQ(CountEntries(log, "SALIDA", "Deteniendo servicio: OrvRegistrado     --> Result = True"), 1);
  // Not installed here: skipped, not a failure.
  EXPECT_EQ(CountEntries(log, "T_AUDI", "El servicio OrvNoInstalado no se encontró instalado."), 1);
  EXPECT_EQ(CountEntries(log, "INICIO", "Deteniendo servicio: OrvNoInstalado"), 0);
  EXPECT_GE(CountEntries(log, "T_AUDI", "ThSysInfoServiceManager.StopServiceNow Name : OrvLocal"), 1);
  EXPECT_THAT(log, HasSubstr("TSvc_SysAdmin.InterruptServices llamada administrativa del usuario uid "));

  Admin().ReleaseServices();
  EXPECT_TRUE(Reaches("OrvLocal", ServiceState::kRunning));
  EXPECT_FALSE(Admin().ServicesInterrupted());
  EXPECT_TRUE(Eventually([&] { return Log().find("THREAD SUSPENDIDO") != std::string::npos; }));
  EXPECT_EQ(State("OrvAjeno"), ServiceState::kStopped);
}

TEST_F(SupervisionTest, ASecondInterruptionAfterFiftySecondsForcesTheStopAndANewThread) {
  StartSupervisor();
  StartSysInfoServiceManager(clock_);
  // Paused as the host pauses it, the thread cannot finish the interruption.
  SuspendSysInfoServiceManager();
  const uint64_t first = SysInfoServiceManagerId();
  Admin().InterruptServices();
  EXPECT_EQ(SysInfoServiceManagerId(), first);
  EXPECT_EQ(State("OrvRegistrado"), ServiceState::kRunning);

  clock_->Advance(60s);
  Admin().InterruptServices();
  // The registered services were stopped within the call itself.
  EXPECT_TRUE(Reaches("OrvRegistrado", ServiceState::kStopped));
  EXPECT_FALSE(ProgramRuns("OrvTerco"));
  EXPECT_TRUE(Reaches("OrvTerco", ServiceState::kStopped));
  EXPECT_NE(SysInfoServiceManagerId(), first);
  EXPECT_EQ(CountEntries(Log(), "#FALLA",
                         "TSvc_SysAdmin.InterruptServices(Excepción: EServiceManager - Se supero el tiempo de "
                         "espera para la detención de los servicios, se forzó la detención.)"),
            1)
      << Log();

  // The new thread interrupts from its first cycle on.
  ASSERT_TRUE(Eventually([&] { return Admin().ServicesInterrupted(); })) << Log();
  EXPECT_TRUE(Reaches("OrvAjeno", ServiceState::kStopped));
  EXPECT_TRUE(Reaches("OrvLocal", ServiceState::kStopped));
}

TEST_F(SupervisionTest, FiftySecondRuleAppliesOnlyToInterrupting) {
  auto clock = std::make_shared<ScaledClock>(1);
  ThSysInfoServiceManager manager(clock);  // never resumed: no cycle runs
  struct Step {
    bool value;
    std::chrono::seconds advance_before;
    bool raises;
    bool interrupted_after;
  };
  const Step steps[] = {
      {true, 0s, false, true},
      {false, 60s, false, false},  // releasing always succeeds
      {true, 0s, false, true},      // a new interruption counts from now
      {true, 50s, false, true},     // not more than 50 whole seconds yet
      {true, 1s, true, true},       // forced: raises, stays interrupted
      {false, 0s, false, false},
  };
  for (const Step& step : steps) {
    clock->Advance(step.advance_before);
    std::string error;
    try {
      manager.SetInterrupted(step.value);
    } catch (const EServiceManager& e) {
      error = e.what();
    }
    EXPECT_EQ(error, step.raises ? "Se supero el tiempo de espera para la detención de los servicios, se "
                                   "forzó la detención."
                                 : "");
    EXPECT_EQ(manager.Interrupted(), step.interrupted_after);
  }
  EXPECT_FALSE(manager.ServicesStopped());
}

TEST_F(SupervisionTest, StopOfAMissingServiceAndAServiceThatIgnoresTheStop) {
  StartSupervisor();
  TMachineServices machine(*clock_);
  EXPECT_FALSE(TAdminSys::StopServiceAndWait(machine, "OrvNoInstalado", 500, false));
  EXPECT_TRUE(TAdminSys::StopServiceAndWait(machine, "OrvRegistrado", 500, false));
  EXPECT_TRUE(TAdminSys::StopServiceAndWait(machine, "OrvTerco", 500, false));
  EXPECT_FALSE(ProgramRuns("OrvTerco"));
  EXPECT_TRUE(Reaches("OrvTerco", ServiceState::kStopped));
  EXPECT_FALSE(TAdminSys::KillByFileName(ProgramFile("OrvTerco"), machine));  // none left

  const std::string log = Log();
  EXPECT_EQ(CountEntries(log, "#EXCEP", "El servicio OrvNoInstalado no se encontró instalado."), 1) << log;
  EXPECT_EQ(CountEntries(log, "SALIDA", "Deteniendo servicio: OrvNoInstalado     --> Result = False"), 1);
  EXPECT_EQ(CountEntries(log, "T_AUDI", "Matando al servicio como si fuera aplicación: OrvTerco     --> Result = True"), 1);
  EXPECT_EQ(CountEntries(log, "T_AUDI", "MatoAppWinNT: " + ProgramFile("OrvTerco") + "     --> Result = False"), 1);
}

// Without a supervisor no stop can be asked: each registered service is
// still tried, and the result says that some could not be stopped.
TEST_F(SupervisionTest, EveryRegisteredServiceIsTriedAfterAFailure) {
  TMachineServices machine(*clock_);
  EXPECT_FALSE(TAdminSys::StopRegisteredServices(machine, false));
  const std::string log = Log();
  for (const char* name : {"OrvRegistrado", "OrvTerco"}) {
    EXPECT_EQ(CountEntries(log, "INICIO", std::string("Deteniendo servicio: ") + name), 1) << name << log;
    EXPECT_EQ(CountEntries(log, "#FALLA",
                           std::string("TAdminSys.StopRegisteredServices(Excepción: EAdminSys - No fue posible "
                                       "conocer el estado del servicio ") +
                               name + " deteniendo el servicio " + name + ")"),
              1)
        << name;
  }
  EXPECT_EQ(CountEntries(log, "T_AUDI", "El servicio OrvNoInstalado no se encontró instalado."), 1);
}

TEST_F(SupervisionTest, GetServicesAnswersFalseAndAnEmptyList) {
  ServiceList list{Service{"x", true}};
  EXPECT_FALSE(Admin().GetServices(list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(Admin().ServicesInterrupted());  // no supervision thread yet
  Admin().InterruptServices();                  // nothing to interrupt: no effect
  Admin().ReleaseServices();
  EXPECT_EQ(SysInfoServiceManagerId(), 0u);
}

}  // namespace
}  // namespace orvex::test

namespace orvex::test {
namespace {

// The whole road: the OvSysInfo program, on the machine's clock, asked
// through the protocol as the update administrator asks it.
TEST_F(SupervisionTest, TheRunningServiceInterruptsAndReleasesThroughTheProtocol) {
  const uint16_t port = test::FreeLoopbackPort();
  WriteFile(DataFolder() + "Services.Ini", "[SysInfoService]\nPort=" + std::to_string(port) +
                                               "\nServiceManager=runit\nRunitServiceFolder=" +
                                               folder_.string() + "\nRefreshServicesTime=1\n");
  chmod((DataFolder() + "Services.Ini").c_str(), 0644);
  // The program reads the release's registrations file.
  const fs::path registrations = TListaDeRegistraciones::DefaultDataFile();
  WriteFile(registrations, ReadFile(Root() + "/registrations.ini"));
  chmod(registrations.c_str(), 0644);
  StartSupervisor();

  SpawnOptions options;
  options.capture_output = false;
  options.env = {{"NOTIFY_SOCKET", ""}};
  Subprocess service({BinPath("OvSysInfo")}, options);
  SysInfoClientOptions client = ClientOptionsFrom(DefaultSysInfoSettings());
  client.port = port;
  auto call = [&](std::string_view operation) {
    return CallSysInfo(client, kSvcSysAdmin, operation, {});
  };
  auto interrupted = [&] {
    try {
      return call("ServicesInterrupted") == std::vector<Value>{true};
    } catch (const std::exception&) {
      return false;
    }
  };

  EXPECT_TRUE(Reaches("OrvLocal", ServiceState::kRunning));  // after the start delay
  EXPECT_TRUE(Reaches("OrvAjeno", ServiceState::kStopped));
  EXPECT_EQ(call("GetServices"), (std::vector<Value>{false, ServiceList{}}));
  EXPECT_FALSE(interrupted());

  EXPECT_TRUE(call("InterruptServices").empty());
  ASSERT_TRUE(Eventually(interrupted)) << Log();
  // A killed service reads stopped once runsv has seen its end.
  for (const char* name : {"OrvLocal", "OrvAjeno", "OrvRegistrado", "OrvTerco"}) {
    EXPECT_TRUE(Reaches(name, ServiceState::kStopped)) << name;
  }
  EXPECT_FALSE(ProgramRuns("OrvTerco"));

  EXPECT_TRUE(call("ReleaseServices").empty());
  EXPECT_TRUE(Reaches("OrvLocal", ServiceState::kRunning));
  EXPECT_FALSE(interrupted());

  service.Kill(SIGTERM);
  ASSERT_TRUE(service.Wait(60s));
  EXPECT_EQ(service.status(), 0);
  const std::string log = Log();
  EXPECT_EQ(CountEntries(log, "T_AUDI", "Matando al servicio como si fuera aplicación: OrvTerco     --> Result = True"), 1)
      << log;
  EXPECT_GE(CountEntries(log, "T_AUDI", "ThSysInfoServiceManager.Execute THREAD SUSPENDIDO"), 1);
  EXPECT_EQ(CountEntries(log, "SALIDA", "ThSysInfoServiceManager.Execute"), 1);
}

}  // namespace
}  // namespace orvex::test
