/*
 * Wraps each remote call of the system-information service in a function that returns text or a
 * boolean and never lets an exception out. Every call goes through Call, which loads the settings,
 * logs their problems, checks the service with CheckService and then makes the remote call.
 * CallText and CallBoolean turn any std::exception from that path into "SysInfoException=..." text
 * or false, and log it. GetClient and GetPlatformClient sit in front of two process-wide
 * AnswerCache objects, and SetClient drops its key from one of them. The sleeper used between
 * service checks is shared state that SetReattemptSleeper replaces under sleeper_mutex.
 */
#include "sysinfo/protocol/uOvSysInfoStub.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/uOvApplication.h"
#include "common/uOvWriteToLog.h"
#include "platform/ini_file.h"
#include "platform/text.h"
#include "sysinfo/protocol/sysinfo_client.h"
#include "sysinfo/protocol/sysinfo_settings.h"
#include "sysinfo/protocol/uCtrlServices.h"

namespace orvex {

namespace {

constexpr const char* kCannotEvaluate =
    "No fue posible evaluar el estado del Servicio de Información del Sistema. \r\n"
    "Es necesario instalar y activar el servicio para que esta aplicación funcione \r\n"
    "adecuadamente.";
constexpr const char* kNotRunningBefore = "El Servicio de Información del Sistema se encuentra en estado ";
constexpr const char* kNotRunningAfter =
    ". \r\nEs necesario activar el servicio para que esta aplicación funcione adecuadamente.";

constexpr int kMaxChecks = 4;
constexpr int kDefaultReattemptsSleep = 2;
constexpr const char* kReattemptsSleep = "ReattemptsSleep";
constexpr const char* kErrorName = "SysInfoException";
// An entry is fresh for one minute (1/1440 of a day).
constexpr double kCacheLifeDays = 1.0 / 1440.0;
constexpr std::string_view kLastRead = "LastRead=";
constexpr const char* kPlatformEntry = "Client";

// ------------------------------------------------------------------ errors

std::string WithoutLineBreaks(std::string text) {
  // Line breaks are removed so the error text stays on one line; a message "a\r\nb" becomes "ab".
  std::erase(text, '\r');
  std::erase(text, '\n');
  return text;
}

std::string ErrorText(const std::exception& e) {
  return std::string(kErrorName) + "=" + WithoutLineBreaks(e.what());
}

// Any answer that contains "SysInfoException" anywhere counts as an error, so such an answer is
// never put in a cache.
bool IsErrorText(const std::string& answer) {
  return answer.find(kErrorName) != std::string::npos;
}

void LogFailure(const std::string& operation, const std::exception& e) {
  try {
    // WriteException may itself throw, and the catch below keeps that from replacing the original
    // failure.
    LogFile().WriteException(ltError, "TOvSysInfoStub." + operation, e);
  } catch (...) {
    // The log is no reason to fail a call that already failed.
  }
}

// ------------------------------------------------------------------ caches

// The time as the product writes it: days since 1899-12-30, with fractions.
double NowAsDateTime() {
  using namespace std::chrono;
  double seconds = duration<double>(system_clock::now().time_since_epoch()).count();
  // At the Unix epoch, seconds is 0 and the result is 25569.0, the number of days from 1899-12-30
  // to 1970-01-01.
  return seconds / 86400.0 + 25569.0;
}

// Two uppercase digits per byte, high nibble first; "OK" becomes "4F4B". Because the digits never
// contain "LastRead=", the marker can be found later without ambiguity.
std::string HexOf(const std::string& text) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text of an entry's hexadecimal part; nothing when it is not one.
std::optional<std::string> TextOfHex(std::string_view hex) {
  // An odd length, or any pair with a non-hex character, makes the entry unreadable, and Get then
  // drops it.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string text;
  text.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    text += static_cast<char>(high * 16 + low);
  }
  return text;
}

double ReadTime(std::string_view text) {
  double value = 0;
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any parse failure or trailing text gives 0, a time long past, so the entry is treated as
  // stale.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0;
  return value;
}

// A process-wide list of answers, one entry per name: the answer in
// hexadecimal, "LastRead=" and the time of the call.
class AnswerCache {
 public:
  void Put(const std::string& name, const std::string& answer) {
    char time[64];
    auto result = std::to_chars(time, time + sizeof time, NowAsDateTime());
    std::lock_guard<std::mutex> lock(mutex_);
    // A Put replaces the name's earlier entry and restarts its minute.
    entries_[name] = HexOf(answer) + std::string(kLastRead) + std::string(time, result.ptr);
  }

  // The answer while its entry is fresh; a stale or broken entry is dropped.
  std::optional<std::string> Get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    const std::string& entry = it->second;
    size_t cut = entry.find(kLastRead);
    // With no marker, read_at is 0 and the age is huge, so the entry is dropped. In that case cut
    // is npos and substr(0, npos) is never reached for a fresh entry.
    double read_at = cut == std::string::npos ? 0 : ReadTime(std::string_view(entry).substr(cut + kLastRead.size()));
    double age = NowAsDateTime() - read_at;
    // An entry from the future (the clock was set back) is as stale as an old one.
    std::optional<std::string> answer;
    // An entry is kept while its age is within one minute either way. An entry stored 30 seconds
    // ago has an age of about 0.00035 days, which is below 0.000694.
    if (age <= kCacheLifeDays && age >= -kCacheLifeDays) {
      answer = TextOfHex(std::string_view(entry).substr(0, cut));
    }
    if (!answer) entries_.erase(it);
    return answer;
  }

  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(name);
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  // Keys are ordered by LessNoCase, so names that it treats as equal share one entry.
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const { return LessNoCase(a, b); }
  };
  std::mutex mutex_;
  std::map<std::string, std::string, NoCase> entries_;
};

// Function-local statics are built on first use and their construction is thread-safe.
AnswerCache& ClientCache() {
  static AnswerCache cache;
  return cache;
}

AnswerCache& PlatformCache() {
  static AnswerCache cache;
  return cache;
}

// ----------------------------------------------------------- service check

std::mutex sleeper_mutex;
TOvSysInfoStub::Sleeper sleeper;

void Wait(int seconds) {
  // The sleeper is copied under the lock and called outside it, so a long wait does not block
  // SetReattemptSleeper, and a sleeper that calls SetReattemptSleeper does not deadlock.
  TOvSysInfoStub::Sleeper current;
  {
    std::lock_guard<std::mutex> lock(sleeper_mutex);
    current = sleeper;
  }
  if (current) {
    current(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

int ReadServiceState() {
  try {
    return GetServiceState();
  } catch (const ECtrlServices& e) {
    LogFailure("CheckService", e);
    // Only ECtrlServices is turned into ESysInfoStub here; any other exception passes through to
    // the caller unchanged.
    throw ESysInfoStub(kCannotEvaluate);
  }
}

// -------------------------------------------------------------------- calls

// The address to reach a service that listens on `listen_address`.
std::string HostFor(const std::string& listen_address) {
  // A service bound to every IPv4 or IPv6 address is reached through the matching loopback
  // address.
  if (listen_address == "0.0.0.0") return "127.0.0.1";
  if (listen_address == "::") return "::1";
  return listen_address;
}

// Notes about a malformed Services.Ini go to the log once per process.
void LogSettingProblems(const std::vector<std::string>& problems) {
  static std::mutex mutex;
  static std::set<std::string> logged;
  for (const std::string& problem : problems) {
    // The lock is taken for each problem, and insert returning false means the problem was already
    // logged, so it is skipped.
    std::lock_guard<std::mutex> lock(mutex);
    if (!logged.insert(problem).second) continue;
    try {
      LogFile().Write(ltFail, "TOvSysInfoStub " + problem);
    } catch (...) {
    }
  }
}

std::vector<Value> Call(std::string_view service, std::string_view operation,
                        std::vector<Value> in) {
  // Settings are read again on each call, so changes to Services.Ini take effect on the next call.
  SysInfoSettings settings = LoadSysInfoSettings(false);
  LogSettingProblems(settings.problems);
  SysInfoClientOptions options = ClientOptionsFrom(settings);
  options.host = HostFor(settings.listen_address);
  // The check comes after the settings are read and before any connection is made; an ESysInfoStub
  // from it reaches the caller of Call.
  TOvSysInfoStub::CheckService();
  return CallSysInfo(options, service, operation, std::move(in));
}

std::string CallText(std::string_view operation, std::vector<Value> in) {
  try {
    // An empty answer list (at) or an answer of another type (std::get) also throws a
    // std::exception and becomes error text.
    return std::get<std::string>(Call(kSvrSysInfo, operation, std::move(in)).at(0));
  } catch (const std::exception& e) {
    LogFailure(std::string(operation), e);
    return ErrorText(e);
  }
}

bool CallBoolean(std::string_view service, std::string_view operation, std::vector<Value> in) {
  try {
    return std::get<bool>(Call(service, operation, std::move(in)).at(0));
  } catch (const std::exception& e) {
    LogFailure(std::string(operation), e);
    return false;
  }
}

int32_t TypeSystemChoice(int type_system) {
  // 0 and 1 pass through; 5 or -1 become 2.
  return type_system == 0 || type_system == 1 ? type_system : 2;
}

}  // namespace

// ---------------------------------------------------------------- the calls

std::string TOvSysInfoStub::GetClient(const std::string& key, int data_option) {
  // A non-zero option bypasses the cache both ways: it neither reads nor stores an entry.
  if (data_option != 0) {
    return CallText("GetClient", {key, UserName(), int32_t{data_option}});
  }
  if (std::optional<std::string> cached = ClientCache().Get(key)) return *cached;
  std::string answer = CallText("GetClient", {key, UserName(), int32_t{0}});
  if (!IsErrorText(answer)) ClientCache().Put(key, answer);
  return answer;
}

std::string TOvSysInfoStub::GetClients(int type_system) {
  return CallText("GetClients", {TypeSystemChoice(type_system)});
}

std::string TOvSysInfoStub::GetServers(int type_system) {
  return CallText("GetServers", {TypeSystemChoice(type_system)});
}

std::string TOvSysInfoStub::GetServer(const std::string& key, int data_option) {
  return CallText("GetServer", {key, int32_t{data_option}});
}

bool TOvSysInfoStub::SetClient(const std::string& key, const std::string& changes) {
  bool done = CallBoolean(kSvrSysInfo, "SetClient", {key, UserName(), changes});
  // Removing the key makes the next GetClient with option 0 ask the service. SetClientCurrentUser
  // below leaves the cache as it is.
  if (done) ClientCache().Remove(key);
  return done;
}

bool TOvSysInfoStub::SetClientCurrentUser(const std::string& key, const std::string& changes) {
  return CallBoolean(kSvrSysInfo, "SetClientCurrentUser", {key, UserName(), changes});
}

std::string TOvSysInfoStub::Execute(const std::string& process_name, const std::string& input,
                                    std::string& output) {
  // The output is cleared first so that it is empty when Call throws. The catch clears it again,
  // because output may already be set when values.at(0) throws.
  output.clear();
  try {
    std::vector<Value> values =
        Call(kSvrSysInfo, "Execute", {Utf8ToUtf16(process_name), Utf8ToUtf16(input)});
    // Element 1 is the output and element 0 the result; both come as UTF-16 and are converted back
    // to UTF-8.
    output = Utf16ToUtf8(std::get<std::u16string>(values.at(1)));
    return Utf16ToUtf8(std::get<std::u16string>(values.at(0)));
  } catch (const std::exception& e) {
    LogFailure("Execute", e);
    output.clear();
    return ErrorText(e);
  }
}

std::string TOvSysInfoStub::GetPlatformClient() {
  // Only one fixed name is stored, so the platform cache holds a single entry.
  if (std::optional<std::string> cached = PlatformCache().Get(kPlatformEntry)) return *cached;
  std::string answer = CallText("GetPlatformClient", {});
  if (!IsErrorText(answer)) PlatformCache().Put(kPlatformEntry, answer);
  return answer;
}

void TOvSysInfoStub::InterruptServices() {
  try {
    // The answer is ignored; only a thrown exception counts as a failure, and it is logged.
    Call(kSvcSysAdmin, "InterruptServices", {});
  } catch (const std::exception& e) {
    LogFailure("InterruptServices", e);
  }
}

void TOvSysInfoStub::ReleaseServices() {
  try {
    Call(kSvcSysAdmin, "ReleaseServices", {});
  } catch (const std::exception& e) {
    LogFailure("ReleaseServices", e);
  }
}

bool TOvSysInfoStub::ServicesInterrupted() {
  return CallBoolean(kSvcSysAdmin, "ServicesInterrupted", {});
}

// ---------------------------------------------------------------- the pieces

std::string TOvSysInfoStub::UserName() {
  std::string name = TOvApplication::GetCurrentUserName();
  // Only the first backslash is used: "DOM\\ana" gives "ANA", and "A\\B\\c" gives "B\\C".
  size_t slash = name.find('\\');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return ToUpper(name);
}

void TOvSysInfoStub::CheckService() {
  int state = ssUnknown;
  int sleep_seconds = -1;  // read once, at the first wait
  // Only a stopped service is checked again. Any other state ends the loop at once, and a wait
  // follows every stopped check, including the fourth. Four stopped readings give four waits and
  // then the throw.
  for (int check = 1; check <= kMaxChecks; ++check) {
    state = ReadServiceState();
    if (state != ssStopped) break;
    // The file is read lazily, so a service that is running at the first check never touches
    // Services.Ini.
    if (sleep_seconds < 0) sleep_seconds = ReattemptsSleep();
    Wait(sleep_seconds);
  }
  // A state that ended the loop without being running, such as one still starting, fails the call
  // with its ServiceStateName.
  if (state != ssRunning) {
    throw ESysInfoStub(kNotRunningBefore + ServiceStateName(state) + kNotRunningAfter);
  }
}

int TOvSysInfoStub::ReattemptsSleep() {
  std::string folder = TOvApplication::GetCommonDataFolder();
  if (folder.empty()) return kDefaultReattemptsSleep;
  std::filesystem::path file = std::filesystem::path(folder) / "Services.Ini";
  IniFile ini(file);
  // A missing or unreadable file is never created; only an existing file gets the default written
  // into it.
  if (!ini.Exists() || !ini.Ok()) return kDefaultReattemptsSleep;
  if (!ini.ValueExists(kSysInfoSection, kReattemptsSleep)) {
    try {
      ini.WriteInteger(kSysInfoSection, kReattemptsSleep, kDefaultReattemptsSleep);
      ini.Save();
    } catch (const std::exception&) {
      // The file belongs to the service; a user program reads it and goes on
      // with the default.
    }
    return kDefaultReattemptsSleep;
  }
  long long seconds = ini.ReadInteger(kSysInfoSection, kReattemptsSleep, kDefaultReattemptsSleep);
  // The value is clamped to 0..3600: -5 gives 0, 7200 gives 3600 and 10 stays 10.
  return seconds < 0 ? 0 : static_cast<int>(std::min<long long>(seconds, 3600));
}

void TOvSysInfoStub::SetReattemptSleeper(Sleeper new_sleeper) {
  std::lock_guard<std::mutex> lock(sleeper_mutex);
  sleeper = std::move(new_sleeper);
}

void TOvSysInfoStub::ClearCaches() {
  // The caches are cleared one after the other, not together, so a call running between the two
  // clears may see one cache cleared and the other not.
  ClientCache().Clear();
  PlatformCache().Clear();
}

}  // namespace orvex
