#include "common/uOvWriteToLog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/uOvApplication.h"
#include "platform/fs_access.h"
#include "platform/process_env.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"
#include "tests/support/throwaway_user.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempRoot;
using test::ThrowawayUser;
using test::WriteFile;
using ::testing::Contains;
using ::testing::ElementsAre;

// The help block as an administrator sees it in the file, line by line.
const char* const kHelpLines[] = {
    "***************************************************************************",
    "                           [LogFileHelp]",
    "**                                                                       **",
    "**  Este INI se crea automáticamente en caso de no existir.              **",
    "**  Es usado para configurarr los mensajes de Log generados              **",
    "**  usando LogFile.                                                      **",
    "**                                                                       **",
    "**  Se creará una sección con la etiqueta [GLOBAL] por defecto para la   **",
    "**  configuración de todos los mensajes.                                 **",
    "**                                                                       **",
    "**  Esta creación es automática y se realizará en el momento en que      **",
    "**  la aplicación grabe por primera vez. Se crearán cada una de las      **",
    "**  variables con los valores por defecto.                               **",
    "**                                                                       **",
    "**  Existe la posibilidad de especializar la configuración de los        **",
    "**  mensajes de Log.                                                     **",
    "**  La primera es creando una nueva seccion cuya etiqueta sea el nombre  **",
    "**  del proceso que está logueando.                                      **",
    "**  La segunda, mas especializada, es creando una seccion cuya etiqueta  **",
    "**  sea el nombre proceso que está logueando seguido de \"_\" y el         **",
    "**  identificador del proceso (ID en el menu ó ID del proceso)           **",
    "**  Por ejemplo                                                          **",
    "**  [GLOBAL]                                                             **",
    "**    <configuración global>                                             **",
    "**  [VL_CN0001]                                                          **",
    "**    <configuración del proceso>                                        **",
    "**  [VL_CN0001_1626]                                                     **",
    "**    <configuración para ABM de Cuentas Contables>                      **",
    "**  [dllhost_UMtsContabilidad01R]                                        **",
    "**    <configuración para el componente UMtsContabilidad01R              **",
    "**     de Velmo_CNABM01>                                                 **",
    "**                                                                       **",
    "**                                                                       **",
    "** Las opciones de configuración pueden ser:                             **",
    "**                                                                       **",
    "** Debug_Activo:                                                         **",
    "** - Habilita(1) ó  Deshabilita(0) la generación del log.                **",
    "**       El valor en 1 activa la opción.                                 **",
    "**                                                                       **",
    "** Archivo_Texto_Nivel = 1 (valor por defecto)                           **",
    "**   - Indica el nivel a generar en el archivo de texto.                 **",
    "**     (Ver tabla de valores de debug)                                   **",
    "** Archivo_Texto_Mostrar_Usuario = 0  (valor por defecto)                **",
    "**   - Agrega el \"dominio\\nombre de usuario\" de SO que corre             **",
    "**   - Muestra(1) ó no(0)                                                **",
    "** Archivo_Texto_Tamaño_Maximo = 1024 (valor por defecto)                **",
    "**   - Indica el tamaño máximo del archivo de log en KB.                 **",
    "**   - Cualquier valor entero positivo.                                  **",
    "** Archivo_Texto_Directorio = Directorio actual (valor por defecto)      **",
    "**  Directorio actual = es el Directorio al que pertenece                **",
    "**        la aplicacion que usa el servicio                              **",
    "**   - Indica el directorio donde se guardara el archivo de texto        **",
    "**   - Cualquier directorio existente con permisos de escritura          **",
    "** Archivo_Texto_Nombre = MyApplication.Log (valor por defecto)          **",
    "**  MyApplication.Log (Nombre del cliente que hace uso del mismo)        **",
    "**   - Indica el archivo de texto donde se guardara la información)      **",
    "** Archivo_Texto_Identacion = \" \"                                        **",
    "**   - Indica el texto (encerrado entre \") usado para identar cuando se  **",
    "**     usan logs de ltStart y ltDown                                     **",
    "**                                                                       **",
    "** Visor_Sucesos_Nivel = 2048 (valor por defecto)                        **",
    "**   - Indica el nivel a generar en el visor de sucesos                  **",
    "**     (Ver tabla de valores de debug)                                   **",
    "** Visor_Sucesos_Mostrar_Usuario = 0                                     **",
    "**   - Agrega el \"dominio\\nombre de usuario\" de SO que corre             **",
    "**   - Muestra(1) ó no(0) el usuario del dominio                         **",
    "** Visor_Sucesos_Origen = MyApplication  (valor por defecto)             **",
    "**  MyApplication (Nombre del cliente que hace uso del mismo)            **",
    "**   - Indica el nombre que registra la información en el visor de       **",
    "**   eventos.                                                            **",
    "**                                                                       **",
    "**                                                                       **",
    "**  Tabla de valores de debug                                            **",
    "**  + ------------------------------------------------+                  **",
    "**  | ltForced                  | 000000000000 | 0    |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltError, ltFail           | 000000000001 | 1    |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltStart, ltDown           | 000000000010 | 2    |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltAudit                   | 000000000100 | 4    |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltMsg                     | 000000001000 | 8    |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltTCPIP                   | 000000010000 | 16   |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltTech                    | 000000100000 | 32   |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltTime                    | 000001000000 | 64   |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltTermLogIn, tTermLogOff  | 000010000000 | 128  |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltAppIn, ltAppOff         | 000100000000 | 256  |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltUserLogin, ltUserLogOff | 001000000000 | 512  |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltCoLogin, ltCoLogOff     | 010000000000 | 1024 |                  **",
    "**  | --------------------------|--------------|------|                  **",
    "**  | ltEventViewer             | 100000000000 | 2048 |                  **",
    "**  + ------------------------------------------------+                  **",
    "**                                                                       **",
    "**  Ejemplo de uso:                                                      **",
    "**    Archivo_Texto_Nivel = 12, es decir                                 **",
    "**      ltAudit(4) + ltMsg(8)                                            **",
    "**                                                                       **",
    "***************************************************************************",
};

std::string ExpectedHelp() {
  std::string text;
  for (const char* line : kHelpLines) text += std::string(line) + "\n";
  return text;
}

std::string ExpectedDefaultConfig(const std::string& logs) {
  return "[GLOBAL]\n"
         "Debug_Activo=1\n"
         "Archivo_Texto_Nivel=1\n"
         "Archivo_Texto_Mostrar_Usuario=0\n"
         "Archivo_Texto_Tamaño_Maximo=1024\n"
         "Archivo_Texto_Directorio=" +
         logs +
         "\n"
         "Archivo_Texto_Nombre=\n"
         "Archivo_Texto_Identacion=\" \"\n"
         "Visor_Sucesos_Nivel=0\n"
         "Visor_Sucesos_Mostrar_Usuario=0\n"
         "\n";
}

// "yyyy/mm/dd hh:mm:ss:zzz | " before the rest of a line.
const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}:\d{3} \| )");

// The lines of a log file without their stamps; each must end in CRLF.
std::vector<std::string> Entries(const fs::path& file) {
  std::string text = ReadFile(file);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "line without CRLF in " << file << ": " << text.substr(start);
      break;
    }
    std::string line = text.substr(start, end - start);
    std::smatch m;
    if (!std::regex_search(line, m, kStamp)) {
      ADD_FAILURE() << "line without stamp: " << line;
      out.push_back(line);
    } else {
      out.push_back(m.suffix());
    }
    start = end + 2;
  }
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  fs::path DataDir() const { return root_ / "var/lib/Orvex"; }
  fs::path LogsDir() const { return DataDir() / "Logs"; }
  std::string LogsFolder() const { return LogsDir().string() + "/"; }
  fs::path IniPath() const { return DataDir() / "Log.Ini"; }

  // A Log.Ini with the help block, a [GLOBAL] that writes to the Logs folder
  // with the given extra lines, and further sections.
  void WriteIni(const std::string& global_lines, const std::string& more = "") {
    WriteFile(IniPath(), ExpectedHelp() + "[GLOBAL]\nArchivo_Texto_Directorio=" + LogsFolder() +
                             "\n" + global_lines + more);
  }

  std::unique_ptr<TLogFile> Log(const std::string& program = "Prog") {
    return std::make_unique<TLogFile>(program, "/opt/Orvex/" + program);
  }

  TempRoot root_;
};

TEST(LogTypeTest, CodesAndMasks) {
  struct Case {
    TLogType type;
    const char* code;
    uint32_t mask;
  };
  const Case cases[] = {
      {ltForced, "FORZADO", 0},      {ltFail, "#FALLA", 1},        {ltError, "#EXCEP", 1},
      {ltStart, "INICIO", 2},        {ltDown, "SALIDA", 2},        {ltAudit, "T_AUDI", 4},
      {ltMsg, "T_MNSJ", 8},          {ltTCPIP, "TCP/IP", 16},      {ltTech, "T_TECH", 32},
      {ltTime, "T_TIME", 64},        {ltTermLogIn, "E_TERM", 128}, {ltAppIn, "E_APLC", 256},
      {ltUserLogin, "E_USUA", 512},  {ltCoLogin, "E_EMPR", 1024},  {ltCoLogOff, "S_EMPR", 1024},
      {ltUserLogOff, "S_USUA", 512}, {ltAppOff, "S_APLC", 256},    {ltTermLogOff, "S_TERM", 128},
      {ltEventViewer, "", 2048},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogTypeCode(c.type), c.code) << int(c.type);
    EXPECT_EQ(LogTypeMask(c.type), c.mask) << int(c.type);
  }
  EXPECT_TRUE(LevelAccepts(0, ltForced));
  EXPECT_TRUE(LevelAccepts(12, ltAudit));
  EXPECT_TRUE(LevelAccepts(12, ltMsg));
  EXPECT_FALSE(LevelAccepts(12, ltStart));
}

TEST_F(LogFileTest, FreshRootCreatesLogIniAndWritesTheFirstLine) {
  auto log = Log();
  EXPECT_TRUE(log->Write(ltError, "Primera entrada"));

  EXPECT_EQ(ReadFile(IniPath()), ExpectedHelp() + ExpectedDefaultConfig(LogsFolder()));
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"), ::testing::ElementsAre("#EXCEP | Primera entrada"));
  EXPECT_EQ(log->GetLogPath(), LogsFolder());
}

TEST_F(LogFileTest, DefaultsAfterCreation) {
  auto log = Log("VelmoCli.exe");
  EXPECT_EQ(log->ProcessName(), "VelmoCli");
  TPropertyTextWriter text = log->TextSettings();
  EXPECT_EQ(text.Level, 1u);
  EXPECT_EQ(text.MaxSize, 1024);
  EXPECT_EQ(text.FileName(), "VelmoCli.log");
  EXPECT_EQ(text.Tabs, " ");
  EXPECT_EQ(text.Depth, -1);
  EXPECT_FALSE(text.ShowProcessName);
  EXPECT_FALSE(text.OSCurrentUser);
  TPropertyViewWriter view = log->ViewSettings();
  EXPECT_EQ(view.Level, 0u);
  EXPECT_EQ(view.Source, "VelmoCli");
  EXPECT_TRUE(log->DebugActive());
}

TEST_F(LogFileTest, LevelsDecideWhatIsWritten) {
  struct Case {
    const char* global;
    TLogType type;
    bool written;
  };
  const Case cases[] = {
      {"Archivo_Texto_Nivel=0\n", ltForced, true},
      {"Archivo_Texto_Nivel=0\n", ltFail, false},
      {"Archivo_Texto_Nivel=1\n", ltFail, true},
      {"Archivo_Texto_Nivel=12\n", ltAudit, true},
      {"Archivo_Texto_Nivel=12\n", ltMsg, true},
      {"Archivo_Texto_Nivel=12\n", ltStart, false},
      {"Archivo_Texto_Nivel=x\n", ltFail, true},  // not a number: 1
      {"Archivo_Texto_Nivel=2048\n", ltEventViewer, true},
      {"Debug_Activo=0\nArchivo_Texto_Nivel=12\n", ltForced, false},
      {"Debug_Activo=0\nArchivo_Texto_Nivel=12\n", ltAudit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.global) + " type " + std::to_string(c.type));
    fs::remove_all(LogsDir());
    WriteIni(c.global);
    auto log = Log();
    EXPECT_EQ(log->Write(c.type, "texto"), c.written);
    EXPECT_EQ(fs::exists(LogsDir() / "Prog.log"), c.written);
  }
}

TEST_F(LogFileTest, EventViewerEntryHasAnEmptyCode) {
  WriteIni("Archivo_Texto_Nivel=2048\n");
  auto log = Log();
  EXPECT_TRUE(log->Write(ltEventViewer, "visor"));
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"), ::testing::ElementsAre(" | visor"));
}

TEST_F(LogFileTest, BlankTextIsNotWritten) {
  WriteIni("Archivo_Texto_Nivel=0\n");
  auto log = Log();
  EXPECT_FALSE(log->Write(ltForced, ""));
  EXPECT_FALSE(log->Write(ltForced, "   \t "));
  EXPECT_FALSE(fs::exists(LogsDir() / "Prog.log"));
}

TEST_F(LogFileTest, EventLogWriterTakesItsOwnLevel) {
  // The event log alone takes ltAudit: its result is the result of Write.
  WriteIni("Archivo_Texto_Nivel=1\nVisor_Sucesos_Nivel=4\n");
  auto log = Log();
  EXPECT_TRUE(log->Write(ltAudit, "al visor"));
  EXPECT_FALSE(fs::exists(LogsDir() / "Prog.log"));
  EXPECT_FALSE(log->Write(ltAudit, "  "));
}

TEST_F(LogFileTest, FormatsOfTheWriteVariants) {
  WriteIni("Archivo_Texto_Nivel=4095\n");
  auto log = Log();
  EXPECT_TRUE(log->WriteAudit("auditado"));
  EXPECT_TRUE(
      log->WriteException(ltError, "TKeyInfoLogOn.Conectar ", std::runtime_error("sin red")));
  EXPECT_TRUE(log->WriteException(ltFail, "x", std::invalid_argument("y")));
  EXPECT_TRUE(log->WriteResult(ltMsg, "Validar", true));
  EXPECT_TRUE(log->WriteResult(ltMsg, "Validar", false));
  EXPECT_THAT(
      Entries(LogsDir() / "Prog.log"),
      ::testing::ElementsAre("T_AUDI | auditado",
                             "#EXCEP | TKeyInfoLogOn.Conectar (Excepción: runtime_error - sin red)",
                             "#FALLA | x(Excepción: invalid_argument - y)",
                             "T_MNSJ | Validar     --> Result = True",
                             "T_MNSJ | Validar     --> Result = False"));
}

TEST_F(LogFileTest, PrefixesNameTheProgramAndTheUser) {
  const std::string user = TOvApplication::GetCurrentUserName();
  WriteIni("Archivo_Texto_Mostrar_Usuario=1\nArchivo_Texto_Nombre=General.log\n");
  auto log = Log();
  EXPECT_TRUE(log->Write(ltForced, "hola"));
  EXPECT_THAT(Entries(LogsDir() / "General.log"),
              ::testing::ElementsAre("Prog | " + user + " | FORZADO | hola"));
}

TEST_F(LogFileTest, SharedFileNamesEachProgramUnlessItHasItsOwnSection) {
  WriteIni("Archivo_Texto_Nombre=General.log\n", "[Propio]\nArchivo_Texto_Nivel=1\n");
  EXPECT_TRUE(Log("Uno")->Write(ltForced, "a"));
  EXPECT_TRUE(Log("Dos.exe")->Write(ltForced, "b"));
  EXPECT_TRUE(Log("Propio")->Write(ltForced, "c"));
  EXPECT_THAT(Entries(LogsDir() / "General.log"),
              ::testing::ElementsAre("Uno | FORZADO | a", "Dos.exe | FORZADO | b", "FORZADO | c"));
  EXPECT_FALSE(fs::exists(LogsDir() / "Uno.log"));
}

TEST_F(LogFileTest, FileNameLosesItsFolder) {
  struct Case {
    const char* value;
    const char* file;
  };
  const Case cases[] = {
      {"C:\\Otro\\x.log", "x.log"}, {"/otro/lugar/y.log", "y.log"}, {"z.txt", "z.txt"},
      {"   ", "Prog.log"},          {"C:\\Otro\\", "Prog.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(LogsDir());
    WriteIni(std::string("Archivo_Texto_Nombre=") + c.value + "\n");
    EXPECT_TRUE(Log()->Write(ltForced, "linea"));
    EXPECT_TRUE(fs::exists(LogsDir() / c.file));
    EXPECT_EQ(std::distance(fs::directory_iterator(LogsDir()), fs::directory_iterator()), 1);
  }
}

TEST_F(LogFileTest, SetLogFileNameDropsTheFolder) {
  auto log = Log();
  log->SetLogFileName("/algun/sitio/Otro.log");
  EXPECT_EQ(log->GetLogPath(), LogsFolder());  // the configuration is loaded
  EXPECT_TRUE(log->Write(ltForced, "x"));
  EXPECT_TRUE(fs::exists(LogsDir() / "Otro.log"));
  log->SetLogFileName(" ");
  EXPECT_TRUE(log->Write(ltForced, "y"));
  EXPECT_TRUE(fs::exists(LogsDir() / "Prog.log"));
}

TEST_F(LogFileTest, DirectoryGetsATrailingSlashAndIsCreated) {
  const fs::path other = root_ / "otros/logs";
  WriteFile(IniPath(),
            ExpectedHelp() + "[GLOBAL]\nArchivo_Texto_Directorio=" + other.string() + "\n");
  auto log = Log();
  EXPECT_TRUE(log->Write(ltForced, "x"));
  EXPECT_EQ(log->GetLogPath(), other.string() + "/");
  EXPECT_TRUE(fs::exists(other / "Prog.log"));
}

TEST_F(LogFileTest, ProcessSectionsOverrideGlobal) {
  const std::string sections =
      "[prog]\nArchivo_Texto_Nivel=4\n"
      "[Prog_1626]\nArchivo_Texto_Nivel=8\nDebug_Activo=1\n"
      "[Prog_0]\nDebug_Activo=0\n";
  struct Case {
    const char* process_id;
    TLogType type;
    bool written;
  };
  const Case cases[] = {
      {"", ltAudit, true},  // [prog] matches without case
      {"", ltMsg, false},     {"1626", ltMsg, true}, {"1626", ltAudit, false},
      {"0", ltForced, false},  // switched off by the most specific section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("id ") + c.process_id + " type " + std::to_string(c.type));
    fs::remove_all(LogsDir());
    WriteIni("Debug_Activo=1\n", sections);
    auto log = Log();
    log->SetProcessId(c.process_id);
    EXPECT_EQ(log->Write(c.type, "x"), c.written);
  }
}

TEST_F(LogFileTest, ProcessIdHasNoEffectAfterTheFirstEntry) {
  WriteIni("", "[Prog_7]\nArchivo_Texto_Nivel=8\n");
  auto log = Log();
  EXPECT_FALSE(log->Write(ltMsg, "antes"));
  log->SetProcessId("7");
  EXPECT_FALSE(log->Write(ltMsg, "despues"));
}

TEST_F(LogFileTest, RotationAtTheSizeLimit) {
  struct Case {
    size_t size;
    bool rotated;
  };
  const Case cases[] = {
      {1025 * 1024, true},
      {1024 * 1024 + 1023, false},  // still 1024 whole kilobytes
      {1024 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(LogsDir());
    WriteIni("");
    const std::string old(c.size, 'v');
    WriteFile(LogsDir() / "Prog.log", old);
    WriteFile(LogsDir() / "Prog.bak", "backup antiguo");
    EXPECT_TRUE(Log()->Write(ltForced, "nueva"));
    if (c.rotated) {
      EXPECT_EQ(ReadFile(LogsDir() / "Prog.bak"), old);
      EXPECT_THAT(Entries(LogsDir() / "Prog.log"), ::testing::ElementsAre("FORZADO | nueva"));
    } else {
      EXPECT_EQ(ReadFile(LogsDir() / "Prog.bak"), "backup antiguo");
      EXPECT_EQ(fs::file_size(LogsDir() / "Prog.log"),
                c.size + std::string(" | FORZADO | nueva\r\n").size() + 23);
    }
  }
}

TEST_F(LogFileTest, BlankEntryStillMovesAFullFileAside) {
  WriteIni("Archivo_Texto_Tamaño_Maximo=1\n");
  WriteFile(LogsDir() / "Prog.log", std::string(2048, 'v'));
  EXPECT_FALSE(Log()->Write(ltForced, " "));
  EXPECT_TRUE(fs::exists(LogsDir() / "Prog.bak"));
  EXPECT_FALSE(fs::exists(LogsDir() / "Prog.log"));
}

TEST_F(LogFileTest, MaxSizeZeroNeverRotates) {
  WriteIni("Archivo_Texto_Tamaño_Maximo=0\n");
  WriteFile(LogsDir() / "Prog.log", std::string(4096, 'v'));
  EXPECT_TRUE(Log()->Write(ltForced, "x"));
  EXPECT_FALSE(fs::exists(LogsDir() / "Prog.bak"));
}

TEST_F(LogFileTest, RepairsLogIni) {
  const std::string help = ExpectedHelp();
  const std::string config = ExpectedDefaultConfig(LogsFolder());
  const std::string other = "[Otro]\nArchivo_Texto_Nivel=5\n";
  const std::string global =
      "[GLOBAL]\nArchivo_Texto_Directorio=" + LogsFolder() + "\nArchivo_Texto_Nivel=4\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    TLogType type;  // an entry the resulting configuration writes
  };
  const Case cases[] = {
      {"help without GLOBAL", "[LogFileHelp]\nvieja=ayuda\n** texto **\n" + other,
       help + config + other, ltFail},
      // The asterisks above the old section's header are not part of it and stay.
      {"help only", help, help + config + std::string(75, '*') + "\n", ltFail},
      {"neither", other, help + config + other, ltFail},
      {"GLOBAL without help", global, help + global, ltAudit},
      {"empty file", "", help + config, ltFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogsDir());
    WriteFile(IniPath(), c.before);
    auto log = Log();
    EXPECT_TRUE(log->Write(c.type, "x"));  // the repaired settings are in force
    EXPECT_EQ(ReadFile(IniPath()), c.after);
    EXPECT_TRUE(fs::exists(LogsDir() / "Prog.log"));
  }
}

TEST_F(LogFileTest, NestedStartAndExitAreIndented) {
  WriteIni("Archivo_Texto_Nivel=3\nArchivo_Texto_Identacion=\" \"\n");
  auto log = Log();
  log->Write(ltStart, "TA.Uno");
  log->Write(ltFail, "dentro de uno");
  log->Write(ltStart, "TB.Dos");
  log->Write(ltFail, "dentro de dos");
  log->Write(ltDown, "TB.Dos");
  log->Write(ltDown, "TA.Uno");
  log->Write(ltAudit, "no aceptado: la profundidad no cambia");
  log->Write(ltStart, "TC.Tres");
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"),
              ::testing::ElementsAre("INICIO | TA.Uno", "#FALLA | dentro de uno",
                                     "INICIO |  TB.Dos", "#FALLA |  dentro de dos",
                                     "SALIDA |  TB.Dos", "SALIDA | TA.Uno", "INICIO | TC.Tres"));
  EXPECT_EQ(log->TextSettings().Depth, 0);
}

TEST_F(LogFileTest, IndentationTextLosesItsQuotes) {
  WriteIni("Archivo_Texto_Nivel=2\nArchivo_Texto_Identacion=\"--\"\n");
  auto log = Log();
  for (const char* t : {"A", "B", "C"}) log->Write(ltStart, t);
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"),
              ::testing::ElementsAre("INICIO | A", "INICIO | --B", "INICIO | ----C"));
}

TEST_F(LogFileTest, SymbolicLinksAreNotFollowed) {
  WriteIni("Archivo_Texto_Tamaño_Maximo=1\n");
  const fs::path target = root_ / "ajeno.txt";
  WriteFile(target, std::string(4096, 'a'));
  fs::create_directories(LogsDir());
  fs::create_symlink(target, LogsDir() / "Prog.log");
  EXPECT_FALSE(Log()->Write(ltFail, "x"));
  EXPECT_EQ(ReadFile(target), std::string(4096, 'a'));
  EXPECT_TRUE(fs::is_symlink(LogsDir() / "Prog.log"));  // not moved aside either
  EXPECT_FALSE(fs::exists(LogsDir() / "Prog.bak"));
}

TEST_F(LogFileTest, OnlyRegularFilesAreWritten) {
  WriteIni("");
  fs::create_directories(LogsDir() / "Prog.log");
  EXPECT_FALSE(Log()->Write(ltFail, "x"));
  ASSERT_EQ(mkfifo((LogsDir() / "Fifo.log").c_str(), 0600), 0);
  auto log = Log();
  log->SetLogFileName("Fifo.log");
  EXPECT_FALSE(log->Write(ltFail, "x"));
}

TEST_F(LogFileTest, WithoutDataFolderTheBuiltInDefaultsHold) {
  Registry(RootKey::kLocalMachine)
      .Write("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
             "Common AppData", RegValue::ExpandString(""));
  ASSERT_EQ(TOvApplication::GetCommonDataFolder(""), "");
  const fs::path cwd = root_ / "actual";
  fs::create_directories(cwd);
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);

  auto log = Log();
  EXPECT_FALSE(log->Write(ltFail, "sin carpeta"));  // text writer: level 1, no folder
  EXPECT_TRUE(log->Write(ltForced, "al visor"));    // event log: level 0
  EXPECT_EQ(log->GetLogPath(), "");
  EXPECT_TRUE(log->DebugActive());
  EXPECT_EQ(log->ViewSettings().Level, 0u);
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_FALSE(fs::exists(DataDir() / "Log.Ini"));
}

TEST_F(LogFileTest, UnreadableLogIniLeavesTheBuiltInDefaults) {
  // A line longer than any ini reader accepts.
  WriteFile(IniPath(), "[GLOBAL]\nArchivo_Texto_Directorio=" + LogsFolder() +
                           "\nX=" + std::string(70000, 'x') + "\n");
  auto log = Log();
  EXPECT_FALSE(log->Write(ltFail, "x"));
  EXPECT_EQ(log->GetLogPath(), "");
}

TEST_F(LogFileTest, UntrustedLogIniIsIgnored) {
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make_untrusted;
  };
  const Case cases[] = {
      {"writable by others", [&] { fs::permissions(IniPath(), fs::perms(0666)); }},
      {"owned by another user", [&] { ASSERT_EQ(chown(IniPath().c_str(), 4242, 4242), 0); }},
      {"symbolic link",
       [&] {
         WriteFile(root_ / "real.ini", ReadFile(IniPath()));
         fs::remove(IniPath());
         fs::create_symlink(root_ / "real.ini", IniPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by another user" && geteuid() != 0) continue;
    fs::remove_all(LogsDir());
    fs::remove_all(elsewhere);
    fs::remove(IniPath());
    WriteFile(IniPath(), ExpectedHelp() + "[GLOBAL]\nArchivo_Texto_Directorio=" +
                             elsewhere.string() + "\nArchivo_Texto_Nivel=4095\n");
    c.make_untrusted();
    const std::string before = ReadFile(IniPath());
    auto log = Log();
    EXPECT_FALSE(log->Write(ltAudit, "nivel del archivo ignorado"));
    EXPECT_TRUE(log->Write(ltFail, "con la configuracion por defecto"));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_THAT(
        Entries(LogsDir() / "Prog.log"),
        ::testing::ElementsAre("FORZADO | Se ignora " + IniPath().string() +
                                   ": pertenece a otro usuario o otros pueden escribirlo (LOG001)",
                               "#FALLA | con la configuracion por defecto"));
    EXPECT_EQ(ReadFile(IniPath()), before);  // not repaired either
  }
}

TEST_F(LogFileTest, ThreadsShareOneLogWithoutLosingLines) {
  WriteIni("Archivo_Texto_Nivel=0\n");
  auto log = Log();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log->Write(ltForced, "hilo " + std::to_string(t) + " linea " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> entries = Entries(LogsDir() / "Prog.log");
  EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(),
            size_t(kThreads * kLines));
  EXPECT_EQ(entries.size(), size_t(kThreads * kLines));
}

// Two programs write the same file past its limit at the same time. The
// limit is crossed once, so nothing may be lost: every line a writer reports
// as written is in the backup or the log exactly once, in its writer's order,
// and the backup is a whole file that was over the limit.
TEST_F(LogFileTest, TwoProcessesRotateWithoutLosingTheBackup) {
  constexpr int kMaxKb = 64;
  constexpr int kLines = 1100;  // about 50 KB per writer: one move aside
  WriteIni("Archivo_Texto_Nivel=0\nArchivo_Texto_Tamaño_Maximo=" + std::to_string(kMaxKb) + "\n");
  std::vector<pid_t> children;
  for (char who : {'A', 'B'}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      TLogFile log("Prog", "/opt/Orvex/Prog");
      for (int i = 0; i < kLines; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%c %05d", who, i);
        if (!log.Write(ltForced, text)) ++failed;
      }
      _exit(failed > 100 ? 100 : failed);
    }
    children.push_back(pid);
  }
  int failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    failed += WEXITSTATUS(status);
  }
  EXPECT_EQ(failed, 0) << "writes given up after 4 attempts";

  ASSERT_TRUE(fs::exists(LogsDir() / "Prog.bak"));
  EXPECT_GT(fs::file_size(LogsDir() / "Prog.bak") / 1024, uintmax_t(kMaxKb));
  std::vector<std::string> lines = Entries(LogsDir() / "Prog.bak");
  const std::vector<std::string> tail = Entries(LogsDir() / "Prog.log");
  lines.insert(lines.end(), tail.begin(), tail.end());
  std::map<char, int> next{{'A', 0}, {'B', 0}};
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), std::string("FORZADO | A 00000").size()) << line;
    char who = line[10];
    int n = std::stoi(line.substr(12));
    ASSERT_EQ(n, next[who]) << "out of order or lost before: " << line;
    ++next[who];
  }
  EXPECT_EQ(next['A'] + next['B'], 2 * kLines - failed);
}

TEST_F(LogFileTest, LinesFollowTheNameWhenAnotherProgramMovesTheFileAside) {
  WriteIni("");
  auto log = Log();
  ASSERT_TRUE(log->Write(ltFail, "uno"));
  fs::rename(LogsDir() / "Prog.log", LogsDir() / "Prog.bak");  // another program's move
  ASSERT_TRUE(log->Write(ltFail, "dos"));
  fs::remove(LogsDir() / "Prog.log");  // someone removes it
  ASSERT_TRUE(log->Write(ltFail, "tres"));
  EXPECT_THAT(Entries(LogsDir() / "Prog.bak"), ElementsAre("#FALLA | uno"));
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"), ElementsAre("#FALLA | tres"));
}

TEST_F(LogFileTest, ALongTextIsCutBeforeItReachesTheLog) {
  WriteIni("");
  const std::string name(300 * 1024, 'P');
  EXPECT_TRUE(Log()->Write(ltFail, "TOvSysInfo.Execute " + name + ": no reconocido"));
  const std::string cut = "TOvSysInfo.Execute " + name.substr(0, kMaxLogTextBytes - 19);
  EXPECT_THAT(Entries(LogsDir() / "Prog.log"),
              ElementsAre("#FALLA | " + cut + "... (texto cortado, " +
                          std::to_string(name.size() + 34) + " bytes en total)"));
  // A character is never split.
  std::string text = "x";
  while (text.size() <= kMaxLogTextBytes) text += "ó";
  EXPECT_TRUE(Log()->Write(ltFail, text));
  const std::string last = Entries(LogsDir() / "Prog.log").back();
  EXPECT_EQ(last.substr(9, last.find("...") - 9), text.substr(0, kMaxLogTextBytes - 1));
}

// The attack on a program run as root: a user puts something of theirs in the
// log's name once it is free (after a move aside) and waits for root's lines.
class RootLogTest : public LogFileTest {
 protected:
  void SetUp() override {
    if (!ThrowawayUser::Available()) GTEST_SKIP() << ThrowawayUser::SkipReason();
    attacker_ = std::make_unique<ThrowawayUser>("log");
    ASSERT_TRUE(attacker_->ok());
    fs::permissions(root_.path(), fs::perms(0755));
    WriteIni("");
  }

  fs::path Name() const { return LogsDir() / "OvSysInfo.log"; }
  fs::path RootName() const { return LogsDir() / "OvSysInfo.root.log"; }

  // Runs `step` as the attacker; true when it succeeded.
  bool AsAttacker(const std::function<bool()>& step) {
    return attacker_->RunAs([&] { return step() ? 0 : 1; }) == 0;
  }

  std::unique_ptr<ThrowawayUser> attacker_;
};

int MakeFile(const fs::path& file, mode_t mode) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  fchmod(fd, mode);
  return fd;
}

TEST_F(RootLogTest, ANameTakenByAUserSendsRootsLinesToItsOwnFile) {
  const fs::path bait = root_ / "de_root.txt";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a file open to all",
       [](const fs::path& f) {
         int fd = MakeFile(f, 0666);
         return fd >= 0 && close(fd) == 0;
       }},
      {"a link to a file of root's",
       [&](const fs::path& f) { return symlink(bait.c_str(), f.c_str()) == 0; }},
      {"a pipe", [](const fs::path& f) { return mkfifo(f.c_str(), 0666) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogsDir());
    WriteFile(bait, "intacto");
    auto log = Log("OvSysInfo");
    ASSERT_TRUE(log->Write(ltFail, "antes"));
    fs::rename(Name(), LogsDir() / "OvSysInfo.bak");  // moved aside: the name is free
    ASSERT_TRUE(AsAttacker([&] { return c.plant(Name()); }));

    EXPECT_TRUE(log->Write(ltFail, "despues"));
    EXPECT_TRUE(log->Write(ltFail, "y mas"));
    EXPECT_EQ(ReadFile(bait), "intacto");
    struct stat planted {};
    ASSERT_EQ(lstat(Name().c_str(), &planted), 0);
    EXPECT_EQ(planted.st_uid, attacker_->uid());
    if (S_ISREG(planted.st_mode)) {
      EXPECT_EQ(planted.st_size, 0);
    }
    EXPECT_EQ(log->GetLogFile(), RootName().string());
    EXPECT_EQ(log->GetLogPath(), LogsFolder());
    EXPECT_THAT(Entries(RootName()),
                ElementsAre("FORZADO | El archivo " + Name().string() + " pertenece al usuario " +
                                attacker_->login() + ": el registro sigue en " +
                                RootName().string() + " (LOG002)",
                            "#FALLA | despues", "#FALLA | y mas"));
    struct stat made {};
    ASSERT_EQ(lstat(RootName().c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_EQ(made.st_mode & 07777, 0644u);
  }
}

TEST_F(RootLogTest, BothNamesTakenMeansNoLineAtAll) {
  fs::create_directories(LogsDir());
  fs::permissions(LogsDir(), fs::perms(01777));
  ASSERT_TRUE(AsAttacker([&] {
    int a = MakeFile(Name(), 0666), b = MakeFile(RootName(), 0666);
    return a >= 0 && b >= 0 && close(a) == 0 && close(b) == 0;
  }));
  auto log = Log("OvSysInfo");
  EXPECT_FALSE(log->Write(ltFail, "nada"));
  EXPECT_FALSE(log->Write(ltFail, "nada"));
  EXPECT_EQ(fs::file_size(Name()), 0u);
  EXPECT_EQ(fs::file_size(RootName()), 0u);
}

// A file of root's is written only when no one else can write it and it has
// no second name elsewhere.
TEST_F(RootLogTest, RootWritesOnlyAFileOfItsOwnThatNoOneElseCanWrite) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool written;
  };
  const Case cases[] = {
      {"its own file", [&] { WriteFile(Name(), ""); }, true},
      {"writable by others",
       [&] {
         WriteFile(Name(), "");
         fs::permissions(Name(), fs::perms(0666));
       },
       false},
      {"a second name",
       [&] {
         WriteFile(root_ / "otro.txt", "");
         fs::create_hard_link(root_ / "otro.txt", Name());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(LogsDir());
    fs::create_directories(LogsDir());
    c.make();
    EXPECT_EQ(Log("OvSysInfo")->Write(ltFail, "linea"), c.written);
    EXPECT_FALSE(fs::exists(RootName()));
  }
}

// A serving thread of the service works under its caller's file-system
// identity; the log file it makes meanwhile is still root's.
TEST_F(RootLogTest, AFileMadeWhileServingAUserIsRoots) {
  auto log = Log("OvSysInfo");
  std::thread serving([&] {
    ScopedFsIdentity as_user(IdentityOfUid(attacker_->uid()));
    EXPECT_TRUE(log->Write(ltFail, "primera"));
  });
  serving.join();
  struct stat st {};
  ASSERT_EQ(lstat(Name().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_THAT(Entries(Name()), ElementsAre("#FALLA | primera"));
}

// Programs of ordinary users write any regular file they may: a common file
// another program made, and their own, which they make.
TEST_F(RootLogTest, AUsersProgramWritesTheCommonFile) {
  WriteIni("Archivo_Texto_Nombre=General.log\n");
  fs::create_directories(LogsDir());
  int fd = MakeFile(LogsDir() / "General.log", 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(attacker_->RunAs([&] { return Log("VelmoCli")->Write(ltFail, "comun") ? 0 : 1; }), 0);
  EXPECT_THAT(Entries(LogsDir() / "General.log"), ElementsAre("VelmoCli | #FALLA | comun"));
  EXPECT_FALSE(fs::exists(LogsDir() / "General.root.log"));
}

// A user's program whose log name is another user's file writes its lines
// to a file of its own name beside it, at once.
TEST_F(RootLogTest, AUsersProgramMovesToItsOwnFileWhenTheNameIsAnothersFile) {
  ASSERT_TRUE(Log("VelmoCli")->Write(ltFail, "de root"));  // root's VelmoCli.log, 0644
  const fs::path own = LogsDir() / ("VelmoCli." + attacker_->login() + ".log");
  EXPECT_EQ(attacker_->RunAs([&] { return Log("VelmoCli")->Write(ltFail, "del usuario") ? 0 : 1; }), 0);
  EXPECT_THAT(Entries(own), Contains("#FALLA | del usuario"));
  EXPECT_THAT(Entries(LogsDir() / "VelmoCli.log"), ElementsAre("#FALLA | de root"));
}

TEST(LogFileAccessorTest, OneInstanceUntilReset) {
  TempRoot root;
  TLogFile* first = &LogFile();
  EXPECT_EQ(&LogFile(), first);
  EXPECT_EQ(LogFile().ProcessName(), ProgramName());
  ResetLogFileForTests();
  TLogFile& fresh = LogFile();
  EXPECT_TRUE(fresh.Write(ltForced, "x"));
  EXPECT_TRUE(fs::exists(root / "var/lib/Orvex/Logs" / (ProgramName() + ".log")));
  ResetLogFileForTests();
}

// Run inside a copy of this program named "dllhost" (see the test below).
TEST(LogFileAccessorTest, SurrogateChild) {
  if (!GetEnv("ORVEX_LOG_SURROGATE_CHILD")) GTEST_SKIP() << "runs only as the surrogate's child";
  ASSERT_EQ(ProgramFileName(), "dllhost");
  try {
    LogFile();
    FAIL() << "no error without LogFileCOMPlus";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LogFile. La variable LogFileCOMPlus debe ser creada!!");
  }
  TLogFile mine("UMtsComponente", "/opt/x");
  LogFileCOMPlus = &mine;
  EXPECT_EQ(&LogFile(), &mine);
  std::thread other([] { EXPECT_THROW(LogFile(), std::runtime_error); });
  other.join();
}

TEST(LogFileAccessorTest, InsideTheSurrogateEachThreadBringsItsOwnLog) {
  if (GetEnv("ORVEX_LOG_SURROGATE_CHILD")) GTEST_SKIP();
  TempRoot root;
  const fs::path copy = root / "bin/dllhost";
  fs::create_directories(copy.parent_path());
  fs::copy_file(ProgramPath(), copy);
  fs::permissions(copy, fs::perms(0755));
  test::RunResult r =
      test::Run({copy.string(), "--gtest_filter=LogFileAccessorTest.SurrogateChild"}, "",
                {{"ORVEX_LOG_SURROGATE_CHILD", "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

TEST(EventSourceTest, RegisteredWhenRunAsRoot) {
  TempRoot root;
  TLogFile log("Fuente", "/opt/Orvex/Fuente");
  Registry hklm(RootKey::kLocalMachine);
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Fuente";
  if (geteuid() != 0) {
    EXPECT_FALSE(hklm.KeyExists(key));
    return;
  }
  ASSERT_TRUE(hklm.KeyExists(key));
  EXPECT_EQ(hklm.Read(key, "EventMessageFile"), RegValue::String("/opt/Orvex/Fuente"));
  EXPECT_EQ(hklm.Read(key, "CategoryCount"), RegValue::Dword(2));
  EXPECT_EQ(hklm.Read(key, "TypesSupported"), RegValue::Dword(7));
}

TEST(EventSourceTest, ReportsReachSyslog) {
  EventLog reporter("OrvexPrueba");
  EXPECT_TRUE(reporter.Report(EventType::kError, "#FALLA | prueba"));
  EXPECT_TRUE(reporter.Report(EventType::kInformation, "FORZADO | prueba"));
}

}  // namespace
}  // namespace orvex
