// The log file: one TLogFile per process, reached through LogFile(), offers
// every entry to two writers, a text file (TTextWriter) and the event log
// (TViewWriter). Each writer has a bitmask level that decides which entry
// types it takes. The settings live in "Log.Ini" in the machine-wide data
// folder, which the log creates and repairs by itself and reads once, at its
// first use.
//
// The log never raises to its caller (the one exception is LogFile() inside
// the COM+ surrogate without a LogFileCOMPlus): anything that fails ends in a
// false result or a skipped step.
//
// Threads of one process share a TLogFile: loading, the indentation depth and
// the appends are serialised by a mutex. A line that cannot be written is
// tried again (4 attempts, 100 ms apart); moving a full file aside happens
// under a lock shared by every process that writes the same file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/event_log.h"
#include "platform/fs_access.h"

namespace orvex {

// The entry types. Each has a six-character code written in the line and a
// mask bit tested against the writers' levels.
enum TLogType : uint8_t {
  ltForced = 0,
  ltFail = 1,
  ltError = 2,
  ltStart = 3,
  ltDown = 4,
  ltAudit = 5,
  ltMsg = 6,
  ltTCPIP = 7,
  ltTech = 8,
  ltTime = 9,
  ltTermLogIn = 10,
  ltAppIn = 11,
  ltUserLogin = 12,
  ltCoLogin = 13,
  ltCoLogOff = 14,
  ltUserLogOff = 15,
  ltAppOff = 16,
  ltTermLogOff = 17,
  ltEventViewer = 18,
};

// "FORZADO", "#FALLA", ...; empty for ltEventViewer.
std::string_view LogTypeCode(TLogType type);
// 0 for ltForced, 1 for ltFail and ltError, ... 2048 for ltEventViewer.
uint32_t LogTypeMask(TLogType type);
// A level accepts a type when level AND mask equals the mask, so ltForced
// passes every level.
bool LevelAccepts(uint32_t level, TLogType type);

// An entry's text is cut to this many bytes (and says so) before it reaches
// a writer: texts can carry what callers sent, and a line must stay a line.
inline constexpr size_t kMaxLogTextBytes = 16 * 1024;

// The name of the settings file and its texts.
inline constexpr const char* kLogIniName = "Log.Ini";
// The 106 lines of the [LogFileHelp] block, each ended by "\n".
std::string LogIniHelpText();
// "[GLOBAL]" and the default value of every key, each line ended by "\n",
// then one empty line. `logs_folder` is the value of "Archivo_Texto_Directorio".
std::string LogIniDefaultConfig(const std::string& logs_folder);

// Settings common to both writers.
struct TPropertyWriter {
  bool OSCurrentUser = false;    // append the user's DOMAIN\USER
  bool ShowProcessName = false;  // prefix the program's file name
  uint32_t Level = 0;            // the mask of accepted types
};

// Settings of the text writer.
class TPropertyTextWriter : public TPropertyWriter {
 public:
  // `default_file_name` is what FileName falls back to ("<program>.log").
  explicit TPropertyTextWriter(std::string default_file_name);

  std::string Path;        // folder with a trailing "/"; empty means no output
  int32_t MaxSize = 1024;  // kilobytes; 0 or less: no size limit
  std::string Tabs = " ";  // one level of indentation
  int32_t Depth = -1;      // indentation depth; an outermost start is at 0

  const std::string& FileName() const { return file_name_; }
  // Stores `name` unchanged; a name that is blank after trimming restores the
  // default.
  void SetFileName(const std::string& name);

 private:
  std::string default_file_name_;
  std::string file_name_;
};

// Settings of the event-log writer.
struct TPropertyViewWriter : TPropertyWriter {
  std::string Source;  // the event source: the program's name
};

// A destination for entries.
class TWriterLog {
 public:
  virtual ~TWriterLog() = default;
  // Writes one entry; true when it was written. Never throws.
  virtual bool Write(TLogType type, const std::string& text) = 0;
};

// Appends one line per entry to Path + FileName, with CRLF line ends.
//
// The file stays open between lines. Before each line one look at the name
// (its inode and size) tells whether another program moved the file aside,
// so the next line goes to the new file, and whether this one must be moved
// aside now. A line is one write under O_APPEND: lines of several threads
// and programs never mix, and only moving a full file aside takes a lock
// (an flock on the folder, shared by every program writing there).
//
// Run as root (the service, the restarter, the registration program it
// starts) it appends only to a regular file of root's that no one else can
// write, and makes a new one only exclusively. When the name is held by
// another user it says so in the event log and writes "<name>.root.log"
// instead. Other programs write any regular file they may open, as a file
// shared by several programs needs.
class TTextWriter : public TWriterLog {
 public:
  // `program_file_name` is the program's file name with its extension, if
  // any ("OvSysInfo", "VelmoCli.exe").
  explicit TTextWriter(std::string program_file_name);

  TPropertyTextWriter& Properties() { return props_; }
  const TPropertyTextWriter& Properties() const { return props_; }

  // Moves a file grown past MaxSize aside to ".bak", then appends
  // "yyyy/mm/dd hh:mm:ss:zzz | [program | ][DOMAIN\USER | ]CODE | indent text".
  // False for a blank text, a missing Path or a file that cannot be written.
  bool Write(TLogType type, const std::string& text) override;

  // Path and the file name lines go to: FileName, or "<name>.root.log" once
  // the name was found taken by another user. Empty without Path.
  std::string CurrentFile() const;

 private:
  enum class OpenResult { kOpen, kBusy, kGone, kTaken, kFailed };

  std::string FormatLine(TLogType type, const std::string& text);
  std::string Prefix() const;
  void FollowSettings();
  bool OpenFolder(bool create);
  bool LookAtName(struct stat& st) const;
  void CheckFile();
  void MoveAsideIfFull();
  bool Append(const std::string& line);
  OpenResult OpenFile();
  OpenResult OpenInFolder(uid_t& holder);
  OpenResult OpenOrCreate(uid_t& holder);
  void Notice(const std::string& text);

  std::string program_file_name_;
  TPropertyTextWriter props_;
  const bool privileged_;  // root: only a file of root's is written
  EventLog notices_;       // where a taken name is reported
  // The descriptors below stand for bound_path_ + bound_name_; a change of
  // the settings closes them.
  std::string bound_path_;
  std::string bound_name_;
  std::string active_name_;  // bound_name_, or its ".root.log"
  UniqueFd folder_;
  UniqueFd file_;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  std::string last_notice_;  // a notice is not repeated line after line
};

// Reports each entry to the event log under Source.
class TViewWriter : public TWriterLog {
 public:
  // Registers `source` as an event source (root only; errors ignored).
  // `program_path` is the program's full path, the source's message file.
  TViewWriter(std::string source, const std::string& program_path);

  TPropertyViewWriter& Properties() { return props_; }
  const TPropertyViewWriter& Properties() const { return props_; }

  // "CODE | text[ | DOMAIN\USER]" at error priority for ltFail and ltError,
  // info otherwise. False for a blank text.
  bool Write(TLogType type, const std::string& text) override;

 private:
  TPropertyViewWriter props_;
  EventLog reporter_;
};

class TLogFile {
 public:
  // The log of the running program.
  TLogFile();
  // The log of a program with this file name (with its extension, if any)
  // and full path; tests use it to stand for several programs.
  TLogFile(std::string program_file_name, const std::string& program_path);

  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Loads the configuration on first use, then offers the entry to both
  // writers. Returns the result of the last writer that took the entry;
  // false when none did or the log is switched off.
  bool Write(TLogType type, const std::string& text);
  // Write(ltAudit, text).
  bool WriteAudit(const std::string& text);
  // Writes text + "(Excepción: " + class name + " - " + message + ")".
  bool WriteException(TLogType type, const std::string& text, const std::exception& e);
  // Writes text + "     --> Result = " + "True" or "False".
  bool WriteResult(TLogType type, const std::string& text, bool result);

  // Loads the configuration if not yet done, then sets the text file's name
  // to `name` without its folder.
  void SetLogFileName(const std::string& name);
  // The text file's folder (empty until the configuration is loaded).
  std::string GetLogPath() const;
  // The text file lines go to: GetLogPath() + the file name, which is
  // "<name>.root.log" when a program run as root found its name taken.
  std::string GetLogFile() const;

  // Names a second, more specific section "<ProcessName>_<id>". Has effect
  // only before the first entry.
  void SetProcessId(const std::string& id);
  std::string ProcessId() const;
  // The program's file name without folder and extension ("OvSysInfo").
  const std::string& ProcessName() const { return process_name_; }
  // The master switch "Debug_Activo" (loads the configuration first).
  bool DebugActive();

  // Copies of the writers' settings (load the configuration first).
  TPropertyTextWriter TextSettings();
  TPropertyViewWriter ViewSettings();

 private:
  void LoadIfNeeded();
  void Load();
  bool WriteLocked(TLogType type, const std::string& text);

  // Recursive, so that an entry written while the configuration loads (by
  // code the loading calls) cannot deadlock the log.
  mutable std::recursive_mutex mutex_;
  bool to_load_ = true;
  std::string process_name_;
  bool debug_active_ = true;
  std::string process_id_;
  std::unique_ptr<TViewWriter> view_writer_;
  std::unique_ptr<TTextWriter> text_writer_;
};

// The process's log. Inside the COM+ surrogate ("dllhost") it is the calling
// thread's LogFileCOMPlus, and a thread without one gets std::runtime_error
// "LogFile. La variable LogFileCOMPlus debe ser creada!!". Elsewhere a single
// instance is made on first use and lives until the program ends.
TLogFile& LogFile();

// Set by a component hosted in the COM+ surrogate, one per thread.
extern thread_local TLogFile* LogFileCOMPlus;

// Writes the ltStart entry of an operation ("Class.Method") when made and its
// ltDown entry when it goes out of scope, on every path out of the operation.
class TLogScope {
 public:
  explicit TLogScope(std::string text) : text_(std::move(text)) { LogFile().Write(ltStart, text_); }
  ~TLogScope() { LogFile().Write(ltDown, text_); }
  TLogScope(const TLogScope&) = delete;
  TLogScope& operator=(const TLogScope&) = delete;

 private:
  std::string text_;
};

// For tests only: drops the process's log, so that the next LogFile() makes a
// fresh one (reading Log.Ini again). No other thread may be using it.
void ResetLogFileForTests();

}  // namespace orvex
