#include "common/uOvWriteToLog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "common/uOvApplication.h"
#include "platform/ini_file.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "platform/trusted_file.h"

namespace orvex {
namespace {

// ---------------------------------------------------------------------------
// Entry types

struct TypeInfo {
  std::string_view code;
  uint32_t mask;
};

constexpr TypeInfo kTypes[] = {
    {"FORZADO", 0},  {"#FALLA", 1},   {"#EXCEP", 1},   {"INICIO", 2},    {"SALIDA", 2},
    {"T_AUDI", 4},   {"T_MNSJ", 8},   {"TCP/IP", 16},  {"T_TECH", 32},   {"T_TIME", 64},
    {"E_TERM", 128}, {"E_APLC", 256}, {"E_USUA", 512}, {"E_EMPR", 1024}, {"S_EMPR", 1024},
    {"S_USUA", 512}, {"S_APLC", 256}, {"S_TERM", 128}, {"", 2048},
};

const TypeInfo& Info(TLogType type) {
  size_t i = static_cast<size_t>(type);
  return kTypes[i < std::size(kTypes) ? i : 0];
}

// ---------------------------------------------------------------------------
// Names

// The file name part of `name`: the text after the last "/" or "\" (names
// written on the other platform carry backslashes).
std::string ExtractFileName(const std::string& name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// `name` with its extension (from the last "." of the file name part)
// replaced by `ext`, or `ext` appended when it has none.
std::string ChangeFileExt(const std::string& name, const std::string& ext) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
  return name.substr(0, dot) + ext;
}

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// ---------------------------------------------------------------------------
// The help block and the default configuration

// Lines 3 to 105 of the help block, each framed to 71 characters.
constexpr std::string_view kHelpTexts[] = {
    "",
    "  Este INI se crea automáticamente en caso de no existir.",
    "  Es usado para configurarr los mensajes de Log generados",
    "  usando LogFile.",
    "",
    "  Se creará una sección con la etiqueta [GLOBAL] por defecto para la",
    "  configuración de todos los mensajes.",
    "",
    "  Esta creación es automática y se realizará en el momento en que",
    "  la aplicación grabe por primera vez. Se crearán cada una de las",
    "  variables con los valores por defecto.",
    "",
    "  Existe la posibilidad de especializar la configuración de los",
    "  mensajes de Log.",
    "  La primera es creando una nueva seccion cuya etiqueta sea el nombre",
    "  del proceso que está logueando.",
    "  La segunda, mas especializada, es creando una seccion cuya etiqueta",
    "  sea el nombre proceso que está logueando seguido de \"_\" y el",
    "  identificador del proceso (ID en el menu ó ID del proceso)",
    "  Por ejemplo",
    "  [GLOBAL]",
    "    <configuración global>",
    "  [VL_CN0001]",
    "    <configuración del proceso>",
    "  [VL_CN0001_1626]",
    "    <configuración para ABM de Cuentas Contables>",
    "  [dllhost_UMtsContabilidad01R]",
    "    <configuración para el componente UMtsContabilidad01R",
    "     de Velmo_CNABM01>",
    "",
    "",
    " Las opciones de configuración pueden ser:",
    "",
    " Debug_Activo:",
    " - Habilita(1) ó  Deshabilita(0) la generación del log.",
    "       El valor en 1 activa la opción.",
    "",
    " Archivo_Texto_Nivel = 1 (valor por defecto)",
    "   - Indica el nivel a generar en el archivo de texto.",
    "     (Ver tabla de valores de debug)",
    " Archivo_Texto_Mostrar_Usuario = 0  (valor por defecto)",
    "   - Agrega el \"dominio\\nombre de usuario\" de SO que corre",
    "   - Muestra(1) ó no(0)",
    " Archivo_Texto_Tamaño_Maximo = 1024 (valor por defecto)",
    "   - Indica el tamaño máximo del archivo de log en KB.",
    "   - Cualquier valor entero positivo.",
    " Archivo_Texto_Directorio = Directorio actual (valor por defecto)",
    "  Directorio actual = es el Directorio al que pertenece",
    "        la aplicacion que usa el servicio",
    "   - Indica el directorio donde se guardara el archivo de texto",
    "   - Cualquier directorio existente con permisos de escritura",
    " Archivo_Texto_Nombre = MyApplication.Log (valor por defecto)",
    "  MyApplication.Log (Nombre del cliente que hace uso del mismo)",
    "   - Indica el archivo de texto donde se guardara la información)",
    " Archivo_Texto_Identacion = \" \"",
    "   - Indica el texto (encerrado entre \") usado para identar cuando se",
    "     usan logs de ltStart y ltDown",
    "",
    " Visor_Sucesos_Nivel = 2048 (valor por defecto)",
    "   - Indica el nivel a generar en el visor de sucesos",
    "     (Ver tabla de valores de debug)",
    " Visor_Sucesos_Mostrar_Usuario = 0",
    "   - Agrega el \"dominio\\nombre de usuario\" de SO que corre",
    "   - Muestra(1) ó no(0) el usuario del dominio",
    " Visor_Sucesos_Origen = MyApplication  (valor por defecto)",
    "  MyApplication (Nombre del cliente que hace uso del mismo)",
    "   - Indica el nombre que registra la información en el visor de",
    "   eventos.",
    "",
    "",
    "  Tabla de valores de debug",
    "  + ------------------------------------------------+",
    "  | ltForced                  | 000000000000 | 0    |",
    "  | --------------------------|--------------|------|",
    "  | ltError, ltFail           | 000000000001 | 1    |",
    "  | --------------------------|--------------|------|",
    "  | ltStart, ltDown           | 000000000010 | 2    |",
    "  | --------------------------|--------------|------|",
    "  | ltAudit                   | 000000000100 | 4    |",
    "  | --------------------------|--------------|------|",
    "  | ltMsg                     | 000000001000 | 8    |",
    "  | --------------------------|--------------|------|",
    "  | ltTCPIP                   | 000000010000 | 16   |",
    "  | --------------------------|--------------|------|",
    "  | ltTech                    | 000000100000 | 32   |",
    "  | --------------------------|--------------|------|",
    "  | ltTime                    | 000001000000 | 64   |",
    "  | --------------------------|--------------|------|",
    "  | ltTermLogIn, tTermLogOff  | 000010000000 | 128  |",
    "  | --------------------------|--------------|------|",
    "  | ltAppIn, ltAppOff         | 000100000000 | 256  |",
    "  | --------------------------|--------------|------|",
    "  | ltUserLogin, ltUserLogOff | 001000000000 | 512  |",
    "  | --------------------------|--------------|------|",
    "  | ltCoLogin, ltCoLogOff     | 010000000000 | 1024 |",
    "  | --------------------------|--------------|------|",
    "  | ltEventViewer             | 100000000000 | 2048 |",
    "  + ------------------------------------------------+",
    "",
    "  Ejemplo de uso:",
    "    Archivo_Texto_Nivel = 12, es decir",
    "      ltAudit(4) + ltMsg(8)",
    "",
};

constexpr size_t kFrameWidth = 71;

// Characters, not bytes: the texts hold accented letters.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Framed(std::string_view text) {
  std::string line = "**";
  line += text;
  line.append(kFrameWidth - std::min(kFrameWidth, CharCount(text)), ' ');
  line += "**";
  return line;
}

// ---------------------------------------------------------------------------
// Log.Ini

enum class IniState { kMissing, kUnreadable, kUntrusted, kOk };

// Reads Log.Ini into `ini` when it is a file of root's or of this program's
// user that no one else can write: any other could send this program's lines
// into any file it may write.
IniState ReadLogIni(const std::string& path, IniFile& ini) {
  const TrustedFileText file = ReadTrustedFile(path, RootOrSelfRule(), IniFile::kMaxFileSize);
  switch (file.status) {
    case TrustedFileStatus::kOk:
      break;
    case TrustedFileStatus::kMissing:
      return IniState::kMissing;
    case TrustedFileStatus::kTooLarge:
    case TrustedFileStatus::kUnreadable:
      return IniState::kUnreadable;
    case TrustedFileStatus::kLink:
    case TrustedFileStatus::kNotRegular:
    case TrustedFileStatus::kWrongOwner:
    case TrustedFileStatus::kWritableByOthers:
      return IniState::kUntrusted;
  }
  try {
    ini.SetText(file.text);
  } catch (const std::exception&) {
    return IniState::kUnreadable;
  }
  return IniState::kOk;
}

// Puts `text` at the top of the file and saves it; failures are ignored.
void InsertAtTop(IniFile& ini, const std::string& text) {
  try {
    ini.SetText(text + ini.Text());
    ini.Save();
  } catch (const std::exception&) {
  }
}

void SaveQuietly(const IniFile& ini) {
  try {
    ini.Save();
  } catch (const std::exception&) {
  }
}

// Gives a Log.Ini without [GLOBAL] the default configuration and one without
// [LogFileHelp] the help block.
void RepairLogIni(IniFile& ini, const std::string& logs_folder) {
  const bool has_global = ini.SectionExists("GLOBAL");
  const bool has_help = ini.SectionExists("LogFileHelp");
  if (has_global && has_help) return;
  if (has_global) {
    InsertAtTop(ini, LogIniHelpText());
    return;
  }
  if (has_help) {
    ini.EraseSection("LogFileHelp");
    SaveQuietly(ini);
  }
  InsertAtTop(ini, LogIniHelpText() + LogIniDefaultConfig(logs_folder));
}

// Delphi's StrToIntDef for a 32-bit value: `def` when the text is not a
// number that fits in 32 bits (signed or unsigned).
long long ReadInt32(const IniFile& ini, const std::string& section, const char* key,
                    long long def) {
  long long v = ini.ReadInteger(section, key, def);
  return (v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) ? def : v;
}

// ---------------------------------------------------------------------------
// The text file

// "yyyy/mm/dd hh:mm:ss:zzz" of now, local time. The text up to the seconds is
// made once per second and thread (formatting it costs more than the rest of
// a line); the milliseconds are added by hand.
std::string Timestamp() {
  struct SecondText {
    time_t second = -1;
    char text[96] = {};
  };
  thread_local SecondText cache;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cache.second) {
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    std::snprintf(cache.text, sizeof cache.text,
                  "%04d/%02d/%02d %02d:%02d:%02d:", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.second = ts.tv_sec;
  }
  const int ms = static_cast<int>(ts.tv_nsec / 1000000);
  std::string stamp = cache.text;
  stamp += static_cast<char>('0' + ms / 100);
  stamp += static_cast<char>('0' + ms / 10 % 10);
  stamp += static_cast<char>('0' + ms % 10);
  return stamp;
}

constexpr int kAppendAttempts = 4;
constexpr auto kAppendRetryDelay = std::chrono::milliseconds(100);
// A new log file: its program's to write, everyone's to read.
constexpr mode_t kNewLogMode = 0644;

// Holds an exclusive flock on the log folder, when it can have it at once.
// A program that cannot writes its line to the file as it is: the lock's
// holder is moving it aside, or the next line tries again. So nobody who
// holds the lock can stall the writers.
class FolderLock {
 public:
  explicit FolderLock(int folder_fd)
      : fd_(folder_fd), locked_(flock(folder_fd, LOCK_EX | LOCK_NB) == 0) {}
  ~FolderLock() {
    if (locked_) flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

// While it lives, the calling thread works on files as the program's own user
// again. The service does a caller's file work under the caller's
// file-system identity, on that thread only; a log file it makes or moves
// aside meanwhile must still be root's.
class OwnFsIdentity {
 public:
  explicit OwnFsIdentity(bool privileged) {
    if (!privileged) return;
    // An id of -1 changes nothing and answers the current one.
    old_uid_ = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    old_gid_ = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    changed_ = old_uid_ != geteuid() || old_gid_ != getegid();
    if (!changed_) return;
    setfsgid(getegid());
    setfsuid(geteuid());
  }
  ~OwnFsIdentity() {
    if (!changed_) return;
    setfsuid(old_uid_);
    setfsgid(old_gid_);
  }
  OwnFsIdentity(const OwnFsIdentity&) = delete;
  OwnFsIdentity& operator=(const OwnFsIdentity&) = delete;

 private:
  bool changed_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

bool IsOverLimit(const struct stat& st, int32_t max_kb) {
  return max_kb > 0 && S_ISREG(st.st_mode) && st.st_size / 1024 > max_kb;
}

enum class Verdict { kUse, kTaken, kRefused };

// What a program may do with the file (or whatever else) that holds the log's
// name. Run as root it uses only a regular file of its own that no one else
// can write and that has no second name; a thing of another user's means the
// name is taken. Other programs write any regular file.
Verdict Judge(const struct stat& st, bool privileged) {
  if (privileged && st.st_uid != geteuid()) return Verdict::kTaken;
  if (!S_ISREG(st.st_mode)) return Verdict::kRefused;
  if (privileged && ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_nlink != 1)) {
    return Verdict::kRefused;
  }
  return Verdict::kUse;
}

// "OvSysInfo.root.log" for "OvSysInfo.log": where root writes when its name
// is taken; "VelmoCli.ana.log" where the user ana writes when hers is
// another user's file that she may not write.
std::string OwnLogName(const std::string& name) {
  if (geteuid() == 0) return ChangeFileExt(name, ".root.log");
  std::string login = LoginNameOfUid(geteuid());
  if (login.empty() || login.find('/') != std::string::npos) login = std::to_string(geteuid());
  return ChangeFileExt(name, "." + login + ".log");
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Trim(text).empty() without making the trimmed copy: blanks are the
// characters up to and including ' ', as Trim has them.
bool IsBlankText(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

// `text` cut to kMaxLogTextBytes at the start of a character, with a note of
// its whole length.
std::string CutText(const std::string& text) {
  size_t end = kMaxLogTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "... (texto cortado, " + std::to_string(text.size()) +
         " bytes en total)";
}

std::string ClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  // "orvex::EVelmo" reads as "EVelmo", as the class is known in the texts.
  if (name.find('<') == std::string::npos) {
    size_t colon = name.rfind("::");
    if (colon != std::string::npos) name = name.substr(colon + 2);
  }
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view LogTypeCode(TLogType type) { return Info(type).code; }
uint32_t LogTypeMask(TLogType type) { return Info(type).mask; }
bool LevelAccepts(uint32_t level, TLogType type) {
  const uint32_t mask = LogTypeMask(type);
  return (level & mask) == mask;
}

std::string LogIniHelpText() {
  std::string text;
  const std::string stars(75, '*');
  text += stars + "\n";
  text += std::string(27, ' ') + "[LogFileHelp]\n";
  for (std::string_view t : kHelpTexts) text += Framed(t) + "\n";
  text += stars + "\n";
  return text;
}

std::string LogIniDefaultConfig(const std::string& logs_folder) {
  return "[GLOBAL]\n"
         "Debug_Activo=1\n"
         "Archivo_Texto_Nivel=1\n"
         "Archivo_Texto_Mostrar_Usuario=0\n"
         "Archivo_Texto_Tamaño_Maximo=1024\n"
         "Archivo_Texto_Directorio=" +
         logs_folder +
         "\n"
         "Archivo_Texto_Nombre=\n"
         "Archivo_Texto_Identacion=\" \"\n"
         "Visor_Sucesos_Nivel=0\n"
         "Visor_Sucesos_Mostrar_Usuario=0\n"
         "\n";
}

// ---------------------------------------------------------------------------

TPropertyTextWriter::TPropertyTextWriter(std::string default_file_name)
    : default_file_name_(std::move(default_file_name)), file_name_(default_file_name_) {
  Level = 1;
}

void TPropertyTextWriter::SetFileName(const std::string& name) {
  file_name_ = Trim(name).empty() ? default_file_name_ : name;
}

TTextWriter::TTextWriter(std::string program_file_name)
    : program_file_name_(std::move(program_file_name)),
      props_(ChangeFileExt(program_file_name_, ".log")),
      privileged_(geteuid() == 0),
      notices_(ChangeFileExt(program_file_name_, "")) {}

std::string TTextWriter::Prefix() const {
  std::string prefix;
  if (props_.ShowProcessName) prefix += program_file_name_ + " | ";
  if (props_.OSCurrentUser) prefix += TOvApplication::GetCurrentUserName() + " | ";
  return prefix;
}

std::string TTextWriter::FormatLine(TLogType type, const std::string& text) {
  if (type == ltStart) ++props_.Depth;
  std::string indent;
  for (int32_t i = 0; i < props_.Depth; ++i) indent += props_.Tabs;
  if (type == ltDown) --props_.Depth;

  std::string line = Timestamp();
  line.reserve(line.size() + indent.size() + text.size() + 64);
  line += " | ";
  line += Prefix();
  line += LogTypeCode(type);
  line += " | ";
  line += indent;
  line += text;
  line += "\r\n";
  return line;
}

bool TTextWriter::Write(TLogType type, const std::string& text) {
  try {
    FollowSettings();
    // Without a folder there is no file: never fall back to the current one.
    const bool has_path = !bound_path_.empty();
    if (has_path) CheckFile();
    if (IsBlankText(text)) return false;
    const std::string line = FormatLine(type, text);
    return has_path && Append(line);
  } catch (const std::exception&) {
    return false;
  }
}

std::string TTextWriter::CurrentFile() const {
  if (props_.Path.empty()) return "";
  const bool bound = props_.Path == bound_path_ && props_.FileName() == bound_name_;
  return props_.Path + (bound ? active_name_ : props_.FileName());
}

// A change of Path or FileName closes what was open for the old ones.
void TTextWriter::FollowSettings() {
  if (props_.Path == bound_path_ && props_.FileName() == bound_name_) return;
  file_.reset();
  folder_.reset();
  bound_path_ = props_.Path;
  bound_name_ = props_.FileName();
  active_name_ = bound_name_;
}

bool TTextWriter::OpenFolder(bool create) {
  if (folder_.valid()) return true;
  std::string folder = bound_path_;
  if (create && !TOvApplication::ForceFolder(folder)) return false;
  folder_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder_.valid();
}

// One look at the name lines go to, without following a link.
bool TTextWriter::LookAtName(struct stat& st) const {
  return folder_.valid() &&
         fstatat(folder_.get(), active_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The one look before each line: the open file is let go when the name leads
// elsewhere now (another program moved it aside or removed it), and a file
// grown past MaxSize is moved aside.
void TTextWriter::CheckFile() {
  struct stat st {};
  if (!OpenFolder(false) || !LookAtName(st)) {
    file_.reset();
    return;
  }
  if (file_.valid() && (st.st_dev != file_dev_ || st.st_ino != file_ino_)) file_.reset();
  if (IsOverLimit(st, props_.MaxSize)) MoveAsideIfFull();
}

// Moves the full file to the same name with extension ".bak"; rename replaces
// the older backup in one step. Programs writing the same file do it under
// the folder's lock and look at the file again under it, so that a second one
// never moves the fresh file over the backup just made.
void TTextWriter::MoveAsideIfFull() {
  OwnFsIdentity own(privileged_);
  FolderLock lock(folder_.get());
  if (!lock.locked()) return;
  struct stat st {};
  if (!LookAtName(st) || !IsOverLimit(st, props_.MaxSize)) return;
  // Root moves only a file it would write.
  if (Judge(st, privileged_) != Verdict::kUse) return;
  const std::string backup = ChangeFileExt(active_name_, ".bak");
  renameat(folder_.get(), active_name_.c_str(), folder_.get(), backup.c_str());
  file_.reset();
}

bool TTextWriter::Append(const std::string& line) {
  for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kAppendRetryDelay);
    if (!file_.valid()) {
      const OpenResult opened = OpenFile();
      if (opened == OpenResult::kFailed || opened == OpenResult::kTaken) return false;
      if (opened != OpenResult::kOpen) continue;
    }
    if (WriteAll(file_.get(), line)) return true;
    file_.reset();
  }
  return false;
}

// Opens the file lines go to. A name held by another user (for root: any
// file not its own; for a user: a file it may not write) sends the lines to
// OwnLogName from then on, and says so.
TTextWriter::OpenResult TTextWriter::OpenFile() {
  OwnFsIdentity own(privileged_);
  uid_t holder = 0;
  OpenResult opened = OpenInFolder(holder);
  if (opened != OpenResult::kTaken) return opened;
  const std::string taken = bound_path_ + active_name_;
  const std::string owner = LoginNameOfUid(holder);
  if (active_name_ != bound_name_) {
    Notice("El archivo " + taken + " pertenece al usuario " + owner +
           ": no se escribe el registro (LOG003)");
    return OpenResult::kFailed;
  }
  active_name_ = OwnLogName(bound_name_);
  const std::string text = "El archivo " + taken + " pertenece al usuario " + owner +
                           ": el registro sigue en " + bound_path_ + active_name_ + " (LOG002)";
  opened = OpenInFolder(holder);
  if (opened == OpenResult::kTaken) {
    Notice("El archivo " + bound_path_ + active_name_ + " pertenece al usuario " +
           LoginNameOfUid(holder) + ": no se escribe el registro (LOG003)");
    return OpenResult::kFailed;
  }
  Notice(text);
  if (opened == OpenResult::kOpen) {
    WriteAll(file_.get(), Timestamp() + " | " + Prefix() + std::string(LogTypeCode(ltForced)) +
                              " | " + text + "\r\n");
  }
  return opened;
}

// OpenOrCreate in the folder, which is made when missing and opened again
// when it was removed since it was opened.
TTextWriter::OpenResult TTextWriter::OpenInFolder(uid_t& holder) {
  for (int pass = 0; pass < 2; ++pass) {
    // A folder that cannot be made is no file at all: no retry.
    if (!OpenFolder(true)) return OpenResult::kFailed;
    const OpenResult opened = OpenOrCreate(holder);
    if (opened != OpenResult::kGone) return opened;
    folder_.reset();
  }
  return OpenResult::kBusy;
}

// Opens the file that holds the name, or makes a new one exclusively, so that
// nothing put in the name's place between the two opens is taken for ours.
// Never through a link, never a pipe, and, run as root, only a file of root's.
TTextWriter::OpenResult TTextWriter::OpenOrCreate(uid_t& holder) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const char* name = active_name_.c_str();
  // The name may come and go between the two opens: one more round.
  for (int round = 0; round < 2; ++round) {
    UniqueFd fd(openat(folder_.get(), name, kFlags));
    if (!fd.valid() && errno == ENOENT) {
      fd.reset(openat(folder_.get(), name, kFlags | O_CREAT | O_EXCL, kNewLogMode));
      if (!fd.valid() && errno == EEXIST) continue;
      if (!fd.valid() && errno == ENOENT) return OpenResult::kGone;
    }
    struct stat st {};
    if (!fd.valid()) {
      const int error = errno;
      // A link (ELOOP), a pipe without a reader (ENXIO), a folder (EISDIR):
      // whose it is decides between another name and no file.
      if (fstatat(folder_.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const Verdict verdict = Judge(st, privileged_);
        holder = st.st_uid;
        if (verdict == Verdict::kTaken) return OpenResult::kTaken;
        if (verdict == Verdict::kRefused) return OpenResult::kFailed;
        // Another user's file that this one may not write stays so: waiting
        // for it would only stall every line.
        if ((error == EACCES || error == EPERM) && st.st_uid != geteuid()) return OpenResult::kTaken;
      }
      const bool lasting = error == ELOOP || error == EISDIR || error == ENXIO;
      return lasting ? OpenResult::kFailed : OpenResult::kBusy;
    }
    if (fstat(fd.get(), &st) != 0) return OpenResult::kBusy;
    holder = st.st_uid;
    switch (Judge(st, privileged_)) {
      case Verdict::kTaken:
        return OpenResult::kTaken;
      case Verdict::kRefused:
        return OpenResult::kFailed;
      case Verdict::kUse:
        break;
    }
    file_ = std::move(fd);
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
    return OpenResult::kOpen;
  }
  return OpenResult::kBusy;
}

// Reports a taken name to the event log once, not at every line.
void TTextWriter::Notice(const std::string& text) {
  if (text == last_notice_) return;
  last_notice_ = text;
  notices_.Report(EventType::kWarning, text);
}

TViewWriter::TViewWriter(std::string source, const std::string& program_path) : reporter_(source) {
  props_.Source = std::move(source);
  RegisterEventSource(props_.Source, program_path);
}

bool TViewWriter::Write(TLogType type, const std::string& text) {
  try {
    if (IsBlankText(text)) return false;
    std::string message(LogTypeCode(type));
    message += " | ";
    message += text;
    if (props_.OSCurrentUser) message += " | " + TOvApplication::GetCurrentUserName();
    const EventType kind =
        (type == ltFail || type == ltError) ? EventType::kError : EventType::kInformation;
    reporter_.Report(kind, message);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ---------------------------------------------------------------------------

TLogFile::TLogFile() : TLogFile(ProgramFileName(), ProgramPath().string()) {}

TLogFile::TLogFile(std::string program_file_name, const std::string& program_path)
    : process_name_(ChangeFileExt(ExtractFileName(program_file_name), "")) {
  view_writer_ = std::make_unique<TViewWriter>(process_name_, program_path);
  text_writer_ = std::make_unique<TTextWriter>(ExtractFileName(program_file_name));
}

void TLogFile::LoadIfNeeded() {
  if (to_load_) Load();
}

namespace {

// Applies one section of Log.Ini. [GLOBAL] sets every key (a missing one takes
// its default); another section only the keys it has.
void ApplySection(const IniFile& ini, const std::string& section, bool global,
                  TPropertyTextWriter& text, TPropertyViewWriter& view, bool& debug_active) {
  if (ini.SectionExists(section)) {
    auto has = [&](const char* key) { return global || ini.ValueExists(section, key); };
    if (has("Archivo_Texto_Nivel")) {
      text.Level = static_cast<uint32_t>(ReadInt32(ini, section, "Archivo_Texto_Nivel", 1));
    }
    if (has("Archivo_Texto_Mostrar_Usuario")) {
      text.OSCurrentUser = ini.ReadString(section, "Archivo_Texto_Mostrar_Usuario") == "1";
    }
    if (has("Archivo_Texto_Tamaño_Maximo")) {
      text.MaxSize =
          static_cast<int32_t>(ReadInt32(ini, section, "Archivo_Texto_Tamaño_Maximo", 1024));
    }
    const std::string folder = ini.ReadString(section, "Archivo_Texto_Directorio");
    if (!Trim(folder).empty()) text.Path = WithTrailingSlash(folder);
    const std::string name = ini.ReadString(section, "Archivo_Texto_Nombre");
    if (!Trim(name).empty()) text.SetFileName(name);
    if (has("Archivo_Texto_Identacion")) {
      text.Tabs = ReplaceAll(ini.ReadString(section, "Archivo_Texto_Identacion"), "\"", "");
    }
    if (has("Visor_Sucesos_Nivel")) {
      view.Level = static_cast<uint32_t>(ReadInt32(ini, section, "Visor_Sucesos_Nivel", 2048));
    }
    if (has("Visor_Sucesos_Mostrar_Usuario")) {
      view.OSCurrentUser = ini.ReadString(section, "Visor_Sucesos_Mostrar_Usuario") == "1";
    }
    // Programs that share one file name themselves in each line.
    text.ShowProcessName = global && !Trim(name).empty();
    text.SetFileName(ExtractFileName(text.FileName()));
  }
  debug_active = ini.ReadInteger(section, "Debug_Activo", debug_active ? 1 : 0) != 0;
}

}  // namespace

void TLogFile::Load() {
  to_load_ = false;
  // Without the data folder there is no Log.Ini to read: the built-in
  // defaults hold, rather than a Log.Ini in whatever the current folder is.
  const std::string data_folder = TOvApplication::GetCommonDataFolder("");
  if (data_folder.empty()) return;
  const std::string path = data_folder + kLogIniName;
  const std::string logs_folder = TOvApplication::GetCommonDataFolder("Logs");

  IniFile ini(path);
  IniState state = ReadLogIni(path, ini);
  if (state == IniState::kMissing) {
    ini.SetText(LogIniHelpText() + LogIniDefaultConfig(logs_folder));
    SaveQuietly(ini);
  } else if (state == IniState::kOk) {
    RepairLogIni(ini, logs_folder);
  }
  IniFile current(path);
  state = ReadLogIni(path, current);
  const bool ignored = state == IniState::kUntrusted;
  if (ignored) {
    current.SetText(LogIniDefaultConfig(logs_folder));
  } else if (state != IniState::kOk) {
    return;
  }

  TPropertyTextWriter& text = text_writer_->Properties();
  TPropertyViewWriter& view = view_writer_->Properties();
  ApplySection(current, "GLOBAL", true, text, view, debug_active_);
  ApplySection(current, process_name_, false, text, view, debug_active_);
  if (!process_id_.empty()) {
    ApplySection(current, process_name_ + "_" + process_id_, false, text, view, debug_active_);
  }
  if (ignored) {
    WriteLocked(ltForced, "Se ignora " + path +
                              ": pertenece a otro usuario o otros pueden escribirlo (LOG001)");
  }
}

bool TLogFile::WriteLocked(TLogType type, const std::string& text) {
  LoadIfNeeded();
  if (!debug_active_) return false;
  bool result = false;
  if (LevelAccepts(text_writer_->Properties().Level, type))
    result = text_writer_->Write(type, text);
  if (LevelAccepts(view_writer_->Properties().Level, type))
    result = view_writer_->Write(type, text);
  return result;
}

bool TLogFile::Write(TLogType type, const std::string& text) {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (text.size() > kMaxLogTextBytes) return WriteLocked(type, CutText(text));
    return WriteLocked(type, text);
  } catch (const std::exception&) {
    return false;
  }
}

bool TLogFile::WriteAudit(const std::string& text) { return Write(ltAudit, text); }

bool TLogFile::WriteException(TLogType type, const std::string& text, const std::exception& e) {
  return Write(type, text + "(Excepción: " + ClassName(e) + " - " + e.what() + ")");
}

bool TLogFile::WriteResult(TLogType type, const std::string& text, bool result) {
  return Write(type, text + "     --> Result = " + (result ? "True" : "False"));
}

void TLogFile::SetLogFileName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    LoadIfNeeded();
  } catch (const std::exception&) {
  }
  text_writer_->Properties().SetFileName(ExtractFileName(name));
}

std::string TLogFile::GetLogPath() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return text_writer_->Properties().Path;
}

std::string TLogFile::GetLogFile() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return text_writer_->CurrentFile();
}

void TLogFile::SetProcessId(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  process_id_ = id;
}

std::string TLogFile::ProcessId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return process_id_;
}

bool TLogFile::DebugActive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LoadIfNeeded();
  return debug_active_;
}

TPropertyTextWriter TLogFile::TextSettings() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LoadIfNeeded();
  return text_writer_->Properties();
}

TPropertyViewWriter TLogFile::ViewSettings() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  LoadIfNeeded();
  return view_writer_->Properties();
}

// ---------------------------------------------------------------------------

thread_local TLogFile* LogFileCOMPlus = nullptr;

namespace {

std::mutex instance_mutex;
std::atomic<TLogFile*> instance{nullptr};

// A component hosted by the COM+ surrogate keeps one log per thread.
bool InSurrogate() {
  static const bool in_surrogate = [] {
    const std::string name = ToLower(ProgramFileName());
    return name == "dllhost.exe" || name == "dllhost";
  }();
  return in_surrogate;
}

}  // namespace

TLogFile& LogFile() {
  if (InSurrogate()) {
    if (!LogFileCOMPlus)
      throw std::runtime_error("LogFile. La variable LogFileCOMPlus debe ser creada!!");
    return *LogFileCOMPlus;
  }
  if (TLogFile* log = instance.load(std::memory_order_acquire)) return *log;
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance.load(std::memory_order_relaxed)) {
    // Never destroyed: destructors of other statics may still log at exit,
    // and the log holds nothing that needs flushing.
    instance.store(new TLogFile(), std::memory_order_release);
  }
  return *instance.load(std::memory_order_relaxed);
}

void ResetLogFileForTests() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  delete instance.exchange(nullptr);
}

}  // namespace orvex
