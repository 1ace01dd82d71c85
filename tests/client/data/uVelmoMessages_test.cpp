#include "client/data/uVelmoMessages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "client/data/format_text.h"
#include "platform/data/recordset_persist.h"
#include "platform/data/recordset_xml.h"
#include "platform/process_env.h"
#include "platform/state_root.h"
#include "sysinfo/protocol/Lib_SysInfo.h"
#include "sysinfo/protocol/sysinfo_server.h"
#include "sysinfo/protocol/uOvSysInfoStub.h"
#include "tests/support/temp_root.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

const std::string kFixture = std::string(ORVEX_SOURCE_DIR) + "/tests/client/data/fixtures/velmo_msg.atg";
const std::string kFailed =
    "No fue posible invocar al método de generación de la excepción. #13#10 Mensaje original: Código (";

// A state root whose information service is down, and a folder holding the
// hand-made message table.
class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() {
    TOvSysInfoStub::ClearCaches();
    TOvSysInfoStub::SetReattemptSleeper([](int) {});
    fs::create_directories(Folder());
    fs::copy_file(kFixture, Folder() + kMessageFileName);
  }
  ~MessagesTest() override { TOvSysInfoStub::SetReattemptSleeper(nullptr); }

  std::string Folder() const { return (root_.path() / "instalacion").string() + "/"; }
  TVarResult Lookup(int32_t code, const std::string& params, const std::string& native = "nativo") {
    return MessageFromFolder(Folder(), "Report", "Create_VelmoExport", params, native, code);
  }

  test::TempRoot root_;
};

TEST_F(MessagesTest, RowsAndFallBackRows) {
  const struct {
    int32_t code;
    const char* params;
    const char* title;
    const char* message;
    int32_t type, help_context, buttons;
    const char* help_name;
    const char* event;
  } cases[] = {
      {1594, "Ov_AcrobatPDF.PDF", "Consulta", "No fue posible crear el objeto Ov_AcrobatPDF.PDF", 48, 0, 0, "", "A"},
      {1234, "x", "Error de la aplicación", "Error de la aplicación: x", 16, 11, 4, "velmo.chm", "T"},
      {12, "y", "Atención", "Error general: y", 16, 10, 0, "velmo.chm", "E"},
      {-5, "z", "Atención", "Error general: z", 16, 10, 0, "velmo.chm", "E"},
      {2004, "Nombre~Ñandú", "Datos", "El campo Nombre no admite el valor Ñandú", 32, 0, 0, "", "V"},
      {2002, "Madrid", "Avance", "Avance del 100% en Madrid", 64, 0, 0, "", "I"},
      {2098, "", "Atención", "El servidor de aplicaciones no está listo", 80, 0, 0, "", " "},
  };
  for (const auto& c : cases) {
    TVarResult r = Lookup(c.code, c.params);
    EXPECT_EQ(r.ErrorCode, c.code);
    EXPECT_EQ(r.Title, c.title) << c.code;
    EXPECT_EQ(r.Message, c.message) << c.code;
    EXPECT_EQ(r.ErrorType, c.type) << c.code;
    EXPECT_EQ(r.HelpContext, c.help_context) << c.code;
    EXPECT_EQ(r.Buttons, c.buttons) << c.code;
    EXPECT_EQ(r.HelpName, c.help_name) << c.code;
    EXPECT_EQ(r.EventType, c.event) << c.code;
    EXPECT_EQ(r.NativeMessage, "nativo");
    EXPECT_EQ(r.Method, "Create_VelmoExport");
    EXPECT_EQ(r.Component, "Report");
  }
}

// Servers publish the table as a tablegram; the same rows come out of it.
TEST_F(MessagesTest, ReadsTheTablePublishedAsATablegram) {
  Recordset table = OpenRecordsetFile(Folder() + kMessageFileName);
  SaveRecordsetFile(table, Folder() + kMessageFileName, RecordsetFormat::kAdtg);
  TVarResult r = Lookup(2004, "Nombre~Ñandú");
  EXPECT_EQ(r.Title, "Datos");
  EXPECT_EQ(r.Message, "El campo Nombre no admite el valor Ñandú");
  EXPECT_EQ(r.EventType, "V");
}

TEST_F(MessagesTest, TableFailuresGiveTheFailureResult) {
  const struct {
    int32_t code;
    const char* params;
  } cases[] = {
      {2000, "a~b"},  // three %s, two parameters
      {1594, ""},     // a directive and no parameters at all
      {2001, "x"},    // two rows for one code
      {2003, "x"},    // a directive we do not know
  };
  for (const auto& c : cases) {
    TVarResult r = Lookup(c.code, c.params, "texto nativo");
    EXPECT_EQ(r.Message, kFailed + std::to_string(c.code) + ") - texto nativo.") << c.code;
    EXPECT_EQ(r.NativeMessage, "Fallo la creacion de la Excepcion");
    EXPECT_EQ(r.Title, "");
    EXPECT_EQ(r.ErrorType, 16);
    EXPECT_EQ(r.EventType, "T");
    EXPECT_EQ(r.ErrorCode, 1000);
    EXPECT_EQ(r.Method, "Create_VelmoExport");
    EXPECT_EQ(r.Component, "Report");
  }
}

TEST_F(MessagesTest, MoreThanTwelveParametersLeaveTheMessageAsWritten) {
  EXPECT_EQ(Lookup(2004, "1~2~3~4~5~6~7~8~9~10~11~12~13").Message, "El campo %s no admite el valor %s");
  // Twelve are still arguments; the extra ones are ignored by the format.
  EXPECT_EQ(Lookup(2004, "1~2~3~4~5~6~7~8~9~10~11~12").Message, "El campo 1 no admite el valor 2");
}

TEST_F(MessagesTest, MissingTable) {
  fs::remove(Folder() + kMessageFileName);
  TVarResult r = Lookup(55, "a~b", "nativo");
  EXPECT_EQ(r.Message, "El archivo de mensajes " + Folder() +
                           "velmo_msg.atg no existe. #13#10 Mensaje original: Código (55) - a~b.");
  EXPECT_EQ(r.ErrorType, 16);
  EXPECT_EQ(r.EventType, "T");
  EXPECT_EQ(r.ErrorCode, 1000);
  // A missing table gives no native message.
  EXPECT_EQ(r.NativeMessage, "");
  EXPECT_EQ(r.Title, "");
  EXPECT_EQ(r.Method, "Create_VelmoExport");
  EXPECT_EQ(r.Component, "Report");
}

TEST_F(MessagesTest, UnreadableTableAndNameInAnotherCase) {
  fs::rename(Folder() + kMessageFileName, Folder() + "VELMO_MSG.ATG");
  EXPECT_EQ(Lookup(1594, "X").Message, "No fue posible crear el objeto X");
  test::WriteFile(Folder() + "VELMO_MSG.ATG", "<xml>roto");
  EXPECT_EQ(Lookup(1594, "X").Message, kFailed + "1594) - nativo.");
}

TEST_F(MessagesTest, FromTableKeepsDetailsAndThrowsItsText) {
  TErrorItem item;
  item.FieldName = "Ciudad";
  TVarResult r = ResultFromMessageTable(Folder() + kMessageFileName, {item}, "P", "N", 1594, "M", "C");
  ASSERT_EQ(r.StackErrors.size(), 1u);
  EXPECT_EQ(r.StackErrors[0].FieldName, "Ciudad");
  try {
    ResultFromMessageTable(Folder() + kMessageFileName, {}, "", "N", 2001, "M", "C");
    ADD_FAILURE();
  } catch (const EMessageTable& e) {
    EXPECT_STREQ(e.what(), "Fallo la creacion de la Excepcion");
  }
}

TEST_F(MessagesTest, CodesAsTextAndMissingColumns) {
  const char* columns[] = {"ErrorCode", "Title", "Message", "HelpName", "HelpContext", "Buttons", "ErrorType", "Evento"};
  for (bool with_event : {true, false}) {
    Recordset table;
    for (const char* column : columns) {
      if (with_event || std::string(column) != "Evento") table.AppendField(column, adVarWChar, 50);
    }
    std::vector<Variant> row = {Variant("1000"), Variant(""), Variant("Código %s"), Variant::Null(),
                                Variant("7"), Variant::Null(), Variant("64")};
    if (with_event) row.push_back(Variant("Información"));
    table.AppendRow(row);
    SaveRecordsetXmlFile(table, Folder() + kMessageFileName);
    TVarResult r = Lookup(4321, "x");
    if (with_event) {
      EXPECT_EQ(r.Message, "Código x");
      EXPECT_EQ(r.Title, "Información");
      EXPECT_EQ(r.HelpContext, 7);
      EXPECT_EQ(r.EventType, "I");
    } else {
      EXPECT_EQ(r.Message, kFailed + "4321) - nativo.");
    }
  }
}

TEST(MessageParams, Split) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"uno", {"uno"}},
      {"uno~dos", {"uno", "dos"}},
      {"uno~", {"uno", ""}},
      {"~", {"", ""}},
      {"uno~dos\ntres", {"uno", "dos"}},
      {"uno\ndos~tres", {"uno\ndos", "tres"}},
  };
  for (const auto& [params, pieces] : cases) EXPECT_EQ(SplitMessageParams(params), pieces) << params;
  EXPECT_EQ(FormatMessageParams("100%% %s", "a"), "100% a");
  EXPECT_EQ(FormatMessageParams("sin parámetros %d", std::string(13, '~')), "sin parámetros %d");
  EXPECT_THROW(FormatMessageParams("%d", "12"), FormatError);
}

// The look-up by installation key, with the service down: failures of the
// service are ignored and the folder is "./".
class CurrentFolderTest : public MessagesTest {
 protected:
  CurrentFolderTest() : previous_(fs::current_path()) { fs::current_path(Folder()); }
  ~CurrentFolderTest() override { fs::current_path(previous_); }
  fs::path previous_;
};

TEST_F(CurrentFolderTest, KeysWithoutServiceUseTheCurrentFolder) {
  EXPECT_EQ(MessageFolder("123456789"), "./");
  EXPECT_EQ(MessageFolder("1234567890"), "./");
  EXPECT_EQ(MessageFolder(kNoKey), "./");

  EXPECT_EQ(VelmoMessageText("123456789", 1594, "Ov_AcrobatPDF.PDF"),
            "No fue posible crear el objeto Ov_AcrobatPDF.PDF");
  Variant v = VelmoMessageVariant("123456789", "Report", "Create_VelmoExport", "x", "n", 1234);
  EXPECT_EQ(v.Array().At({5, 0}), Variant("Error de la aplicación: x"));
  EXPECT_EQ(v.Array().At({1, 0}), Variant("Report"));
  EXPECT_EQ(v.Array().At({3, 0}), Variant(1234));
}

TEST_F(CurrentFolderTest, EVelmoCarriesItsResult) {
  try {
    throw EVelmo("Report", "Create_VelmoExport", "Ov_AcrobatPDF.PDF", 1594);
  } catch (const EVelmo& e) {
    EXPECT_STREQ(e.what(), "No fue posible crear el objeto Ov_AcrobatPDF.PDF");
    EXPECT_EQ(e.Result().ErrorCode, 1594);
    EXPECT_EQ(e.Result().Component, "Report");
    EXPECT_EQ(e.ResultVariant().Array().At({2, 0}), Variant("Create_VelmoExport"));
  }
  EVelmo with_key("123456789", "Report", "Create_VelmoExport", "Nombre~Valor", 2004);
  EXPECT_STREQ(with_key.what(), "El campo Nombre no admite el valor Valor");
  EVelmo copy = with_key;
  EXPECT_EQ(&copy.Result(), &with_key.Result());

  fs::remove(Folder() + kMessageFileName);
  EVelmo missing("Report", "Create_VelmoExport", "p", 7);
  EXPECT_EQ(std::string(missing.what()),
            "El archivo de mensajes ./velmo_msg.atg no existe. #13#10 Mensaje original: Código (7) - p.");
}

// The look-up by installation key against an information service on
// loopback that answers the server and client records.
class ServiceFolderTest : public MessagesTest {
 protected:
  ServiceFolderTest() {
    SysInfoServerOptions options = ServerOptionsFrom(DefaultSysInfoSettings());
    options.port = 0;
    server_ = std::make_unique<SysInfoServer>(options);
    server_->Handle(kSvrSysInfo, "GetServers", [this](const CallContext&, const std::vector<Value>&) {
      return std::vector<Value>{servers_};
    });
    server_->Handle(kSvrSysInfo, "GetClients", [this](const CallContext&, const std::vector<Value>&) {
      return std::vector<Value>{clients_};
    });
    server_->Handle(kSvrSysInfo, "GetServer", [this](const CallContext&, const std::vector<Value>& in) {
      return std::vector<Value>{Answer(server_dirs_, "ServerSystemDir", std::get<std::string>(in[0]))};
    });
    server_->Handle(kSvrSysInfo, "GetClient", [this](const CallContext&, const std::vector<Value>& in) {
      return std::vector<Value>{Answer(client_dirs_, "SystemDir", std::get<std::string>(in[0]))};
    });
    server_->Start();
    test::WriteFile(root_.path() / "var/lib/Orvex/Services.Ini",
                    "[SysInfoService]\nPort=" + std::to_string(server_->port()) + "\nReattemptsSleep=0\n");
    fs::create_directories(ServiceStateFile().parent_path());
    state_fd_ = open(ServiceStateFile().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(flock(state_fd_, LOCK_EX), 0);
    EXPECT_EQ(write(state_fd_, "running", 7), 7);
  }
  ~ServiceFolderTest() override {
    close(state_fd_);
    server_->Stop();
  }

  static std::string Answer(const std::map<std::string, std::string>& dirs, const std::string& name,
                            const std::string& key) {
    auto it = dirs.find(key);
    if (it == dirs.end()) return "SysInfoException=No existe la llave " + key + "\r\n";
    return "HlNumber=" + key + "\r\n" + name + "=" + it->second + "\r\n";
  }

  std::unique_ptr<SysInfoServer> server_;
  int state_fd_ = -1;
  std::string servers_, clients_;
  std::map<std::string, std::string> server_dirs_, client_dirs_;
};

TEST_F(ServiceFolderTest, KeysAndFolders) {
  std::string program_folder = ProgramPath().parent_path().string();
  servers_ = "OTRASERV01\r\nSERVIDOR01\r\n";
  clients_ = "CLIENTE001\r\nCLIENTE002\r\n";
  server_dirs_ = {{"OTRASERV01", "/otra/carpeta/"}, {"SERVIDOR01", program_folder}, {"VACIO00001", ""}};
  client_dirs_ = {{"CLIENTE001", Folder()}, {"VACIO00001", "/cliente/vacio"}};

  // No key: the server installed in the program's folder.
  EXPECT_EQ(MessageFolder(kNoKey), program_folder + "/");
  // A server's key: its folder; a client's key: the client's folder.
  EXPECT_EQ(MessageFolder("OTRASERV01"), "/otra/carpeta/");
  EXPECT_EQ(MessageFolder("CLIENTE001"), Folder());
  EXPECT_EQ(MessageFolder(" CLIENTE001 "), "./");  // not an installation the service knows
  EXPECT_EQ(MessageFolder("VACIO00001"), "/cliente/vacio/");
  EXPECT_EQ(MessageFolder("NOEXISTE01"), "./");

  // No server in the program's folder (one whose record cannot be read
  // is passed over): the first client.
  server_dirs_.erase("SERVIDOR01");
  EXPECT_EQ(MessageFolder(kNoKey), Folder());
  EXPECT_EQ(VelmoMessageText(kNoKey, 1594, "Z"), "No fue posible crear el objeto Z");
}

}  // namespace
}  // namespace orvex
