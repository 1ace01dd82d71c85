// The system-information service's own program updated through itself: the
// update administrator fetches a new OvSysInfo, the running service replaces
// its program file with "AUTOCOPYFILE" (keeping the old one as ".BAK") and
// starts its restarter, runit starts the new program, and the new program
// removes the ".BAK", which ends the update's wait. Everything real:
// runsvdir on a service folder of the test's own, the service and the
// restarter of the build installed in the installation's shared common files
// folder, a loopback HTTP server publishing the new program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/uOvApplication.h"
#include "platform/data/recordset_xml.h"
#include "platform/service_control.h"
#include "platform/spawn.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/sample_installation.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"
#include "tests/update/update_fixtures.h"
#include "update/digest.h"
#include "update/uUpdate.h"
#include "update/uUpdateAdministrator.h"

namespace orvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kService = "OvSysInfoService";
constexpr const char* kProgram = "OvSysInfo";
// Bytes after the end of an ELF file change nothing of how it runs; they
// tell the new program from the old one.
constexpr const char* kNewMark = "\nOvSysInfo nuevo, publicado por la prueba\n";

class SysInfoSelfUpdateTest : public ::testing::Test {
 protected:
  SysInfoSelfUpdateTest() {
    TOvSysInfoStub::ClearCaches();
    unsetenv("WINDIR");
    unsetenv("CommonProgramFiles");
  }
  ~SysInfoSelfUpdateTest() override {
    if (runsvdir_) {
      // runsvdir, every runsv and the service stay in its process group.
      runsvdir_->Kill(SIGKILL);
      runsvdir_->Wait(30s);
    }
    TOvSysInfoStub::ClearCaches();
  }

  void SetUp() override {
    WriteClientInstallation(root_ / "app", TOvApplication::GetTerminalName());
    // The service and its restarter, installed where the product puts them.
    fs::create_directories(shared_);
    fs::copy_file(BinPath(kProgram), Installed());
    fs::copy_file(BinPath("OvSysinfoRestarter"), shared_ / "OvSysinfoRestarter");
    // Installed long ago, so that the fetched program is newer by date.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(Installed(), long_ago);

    // The update calls the service again soon after it asked for its own
    // restart; the gateway's checks of a stopped service, with the product's
    // wait between them, carry those calls over the restart.
    const fs::path ini = root_ / "var/lib/Orvex/Services.Ini";
    WriteFile(ini, "[SysInfoService]\nPort=" + std::to_string(FreeLoopbackPort()) +
                       "\nReattemptsSleep=2\nServiceManager=runit\nRunitServiceFolder=" +
                       services_.string() + "\n");
    fs::permissions(ini, fs::perms(0644));
    const fs::path run = services_ / kService / "run";
    WriteFile(run, "#!/bin/sh\nexec env ORVEX_ROOT=" + root_.path().string() +
                       " NOTIFY_SOCKET= " + Installed().string() + "\n");
    fs::permissions(run, fs::perms(0750));
    ServiceControlSettings settings;
    settings.service_folder = services_;
    control_ = MakeServiceControl(settings);

    SpawnOptions quiet;
    quiet.capture_output = false;
    runsvdir_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"runsvdir", services_.string()}, quiet);
    ASSERT_TRUE(Eventually([&] {
      pid_ = control_->MainPid(kService);
      return pid_ && ServiceAnswers();
    }));

    fs::create_directories(served_);
    http_port_ = FreeLoopbackPort();
    http_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", "-m", "http.server", std::to_string(http_port_), "--bind", "127.0.0.1",
        "--directory", served_.string()});
    ASSERT_TRUE(Eventually([&] { return LoopbackAccepts(http_port_); }));
  }

  fs::path Installed() const { return shared_ / kProgram; }
  bool ServiceAnswers() const {
    return ReadFile(root_ / "run/orvex/OvSysInfo.state").starts_with("running");
  }
  // The program file a process runs, as the kernel names it.
  static std::string ExeOf(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  // Publishes the new program as "OvSysInfo.zip" (stored: it is large and
  // packs little) with its digest beside it.
  void Publish(const std::string& content) {
    const fs::path archive = served_ / "OvSysInfo.zip";
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(z, kProgram, src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0755) << 16);
    ASSERT_EQ(zip_close(z), 0);
    WriteFile(served_ / "OvSysInfo.zip.sha256", Sha256Of(ReadFile(archive)) + "  OvSysInfo.zip\n");
  }

  // The file list: the service's program in the shared common files folder,
  // compared by date, required newer than the installed copy.
  void WriteList() {
    Recordset list;
    AppendFileListFields(list);
    std::vector<Variant> row;
    for (const char* text : {kGrupoPlataformaComunCompartido, "OVCOMMONFILESCOMPARTIDO", "", "",
                             "OvSysInfo.zip", kProgram, "N", "", "", "S", kService, "N", ""}) {
      row.push_back(Variant::String(text));
    }
    row.push_back(Variant::I4(0));
    // "Now": the settings file was just written.
    row.push_back(Variant::Date(FechaArchivo((root_ / "var/lib/Orvex/Services.Ini").string())));
    list.AppendRow(std::move(row));
    const std::string working = ObtenerWorkingDir("1001");
    fs::create_directories(working);
    SaveRecordsetXmlFile(list, working + kFilesList);
  }

  TempRoot root_;
  fs::path shared_ = root_ / "opt/Orvex/Compartido";
  fs::path services_ = root_ / "service";
  fs::path served_ = root_ / "srv";
  std::unique_ptr<ServiceControl> control_;
  std::unique_ptr<Subprocess> runsvdir_;
  std::optional<pid_t> pid_;
  uint16_t http_port_ = 0;
  std::unique_ptr<Subprocess> http_;
};

TEST_F(SysInfoSelfUpdateTest, TheServiceReplacesItsOwnProgramAndRunsTheNewOne) {
  const std::string old_program = ReadFile(Installed());
  ASSERT_EQ(ExeOf(*pid_), Installed().string());
  const std::string new_program = old_program + kNewMark;
  Publish(new_program);
  WriteList();

  TUpdateAdministrator admin;
  std::string errores;
  const TFuenteActualizacion source{"HTTP", "127.0.0.1:" + std::to_string(http_port_), "", "", 0};
  EXPECT_TRUE(admin.ActualizarPlataformaClienteEx("", "", source, false,
                                                  kGrupoPlataformaComunCompartido, errores, "1001"))
      << errores;
  EXPECT_EQ(errores, "");
  EXPECT_TRUE(ReadFile(Installed()) == new_program) << "the new program is in place";

  // runit runs the new program in a new process, and it answers.
  std::optional<pid_t> after;
  ASSERT_TRUE(Eventually([&] {
    after = control_->MainPid(kService);
    return after && *after != *pid_ && ServiceAnswers();
  }));
  EXPECT_EQ(ExeOf(*after), Installed().string());
  EXPECT_TRUE(ReadFile("/proc/" + std::to_string(*after) + "/exe").ends_with(kNewMark));
  // The new program removed the old one's backup once it served.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(shared_ / "OvSysInfo.BAK"); }));
  EXPECT_FALSE(fs::exists(root_ / "var/lib/Orvex/1001/TmpUpd"));
}

}  // namespace
}  // namespace orvex::test
