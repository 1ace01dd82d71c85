#include "client/data/uVelmoMessages.h"

#include <optional>
#include <system_error>

#include "client/data/format_text.h"
#include "common/uOvWriteToLog.h"
#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {

EMessageTable::EMessageTable() : std::runtime_error("Fallo la creacion de la Excepcion") {}

std::vector<std::string> SplitMessageParams(std::string_view params) {
  std::vector<std::string> pieces;
  if (params.empty()) return pieces;
  pieces = Split(params, '~');
  std::string& last = pieces.back();
  size_t line_feed = last.find('\n');
  if (line_feed != std::string::npos) last.erase(line_feed);
  return pieces;
}

std::string FormatMessageParams(const std::string& message, std::string_view params) {
  std::vector<std::string> pieces = SplitMessageParams(params);
  if (pieces.size() > 12) return message;
  std::vector<FormatArg> args(pieces.begin(), pieces.end());
  return FormatText(message, args);
}

namespace {

// The look-up must never fail, not even where the log cannot be reached.
void LogFailure(const std::string& text, const std::exception& e) {
  try {
    LogFile().WriteException(ltError, text, e);
  } catch (const std::exception&) {
  }
}

// The message table's file in `folder`: the exact name, or a file of the
// same name in another case; nullopt when there is none.
std::optional<std::filesystem::path> FindMessageFile(const std::string& folder) {
  std::filesystem::path exact = std::filesystem::path(folder) / kMessageFileName;
  std::error_code ec;
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), kMessageFileName) && it->is_regular_file(ec)) {
      return it->path();
    }
  }
  return std::nullopt;
}

int32_t IntegerOrZero(const Recordset& table, std::string_view column) {
  const Variant& value = table.Value(column);
  return value.IsNull() ? 0 : value.ToInt32();
}

std::string TextOf(const Recordset& table, std::string_view column) {
  const Variant& value = table.Value(column);
  return value.IsNull() ? "" : value.ToText();
}

// The one row of `code` (or of its fall-back code) made current.
void SelectRow(Recordset& table, int32_t code) {
  table.SetFilter("ErrorCode ='" + std::to_string(code) + "'");
  if (table.RecordCount() == 0) {
    table.SetFilter(std::string("ErrorCode ='") + (code < 1000 ? "0" : "1000") + "'");
  }
  if (table.RecordCount() > 1) throw std::runtime_error("Error mas de un mensaje corresponde al mismo codigo");
  if (table.RecordCount() == 0) throw std::runtime_error("Error en tabla de mensajes");
  table.MoveFirst();
}

TVarResult BuildFromTable(const std::filesystem::path& file, std::vector<TErrorItem> details,
                          std::string_view params, std::string_view native_message, int32_t code,
                          std::string_view method, std::string_view component) {
  Recordset table = OpenRecordsetFile(file);
  SelectRow(table, code);
  TVarResult result;
  result.Title = TextOf(table, "Title");
  result.Message = TextOf(table, "Message");
  result.HelpName = TextOf(table, "HelpName");
  result.HelpContext = IntegerOrZero(table, "HelpContext");
  result.Buttons = IntegerOrZero(table, "Buttons");
  result.ErrorType = IntegerOrZero(table, "ErrorType");
  if (result.Title.empty()) result.Title = DefaultTitle(result.ErrorType);
  std::string event = TextOf(table, "Evento");
  if (!event.empty()) {
    size_t end = 1;
    while (end < event.size() && (static_cast<unsigned char>(event[end]) & 0xC0) == 0x80) ++end;
    result.EventType = event.substr(0, end);
  }
  result.Message = FormatMessageParams(result.Message, params);
  result.NativeMessage = std::string(native_message);
  result.ErrorCode = code;
  result.Method = std::string(method);
  result.Component = std::string(component);
  result.StackErrors = std::move(details);
  return result;
}

// A result that tells what went wrong with the message table itself. It has
// no title of its own (a reader gives it the default of its error type) and
// carries a native message only when building from the table failed.
TVarResult TableFailure(std::string message, std::string native_message, std::string_view method,
                        std::string_view component) {
  TVarResult result;
  result.ErrorType = 16;
  result.EventType = "T";
  result.ErrorCode = 1000;
  result.Method = std::string(method);
  result.Component = std::string(component);
  result.Message = std::move(message);
  result.NativeMessage = std::move(native_message);
  return result;
}

std::string WithSeparator(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ServerFolder(const std::string& key) {
  return TOvSysInfoGateWay::SysServerNewInstance(key)->ServerSystemDir();
}

// The installation key for kNoKey: the server installed in the program's
// folder, else the first client; kNoKey itself when the service fails.
std::string KeyOfThisInstallation() {
  try {
    std::string program_folder = WithSeparator(ProgramPath().parent_path().string());
    auto servers = TOvSysInfoGateWay::SysServersNewInstance(2);
    for (const std::string& key : servers->Keys()) {
      std::string folder;
      try {
        folder = ServerFolder(key);
      } catch (const std::exception&) {
        continue;  // an unreadable server record is not this program's
      }
      if (!folder.empty() && WithSeparator(folder) == program_folder) return key;
    }
    auto clients = TOvSysInfoGateWay::SysClientsNewInstance(2);
    if (clients->Count() > 0) return (*clients)[0];
  } catch (const std::exception& e) {
    LogFailure("No fue posible obtener la llave de la instalación del programa ", e);
  }
  return kNoKey;
}

}  // namespace

TVarResult ResultFromMessageTable(const std::filesystem::path& file, std::vector<TErrorItem> details,
                                  std::string_view params, std::string_view native_message, int32_t code,
                                  std::string_view method, std::string_view component) {
  try {
    return BuildFromTable(file, std::move(details), params, native_message, code, method, component);
  } catch (const std::exception& e) {
    LogFailure("No fue posible construir el mensaje " + std::to_string(code) + " de " + file.string() + " ", e);
    throw EMessageTable();
  }
}

std::string MessageFolder(std::string_view key_text) {
  std::string key(key_text);
  if (key == kNoKey) key = KeyOfThisInstallation();
  std::string folder;
  // A key still missing after that is no installation: asking the service
  // for it again would only wait for the service once more.
  if (Trim(key).size() == 10 && key != kNoKey) {
    try {
      folder = ServerFolder(key);
    } catch (const std::exception&) {
    }
    if (folder.empty()) {
      try {
        folder = TOvSysInfoGateWay::SysClientNewInstance(key)->SystemDir();
      } catch (const std::exception&) {
      }
    }
  }
  if (folder.empty()) folder = ".";
  return WithSeparator(folder);
}

TVarResult MessageFromFolder(const std::string& folder, std::string_view component, std::string_view method,
                             std::string_view params, std::string_view native_message, int32_t code) {
  std::optional<std::filesystem::path> file = FindMessageFile(folder);
  if (!file) {
    std::string missing = WithSeparator(folder) + kMessageFileName;
    return TableFailure(
        FormatText("El archivo de mensajes %s no existe. #13#10 Mensaje original: Código (%d) - %s.",
                   {missing, code, params}),
        "", method, component);
  }
  try {
    return ResultFromMessageTable(*file, {}, params, native_message, code, method, component);
  } catch (const std::exception& e) {
    return TableFailure(
        FormatText("No fue posible invocar al método de generación de la excepción. #13#10 Mensaje original: "
                   "Código (%d) - %s.",
                   {code, native_message}),
        e.what(), method, component);
  }
}

TVarResult VelmoMessage(std::string_view key, std::string_view component, std::string_view method,
                        std::string_view params, std::string_view native_message, int32_t code) {
  return MessageFromFolder(MessageFolder(key), component, method, params, native_message, code);
}

Variant VelmoMessageVariant(std::string_view key, std::string_view component, std::string_view method,
                            std::string_view params, std::string_view native_message, int32_t code) {
  return VelmoMessage(key, component, method, params, native_message, code).ToVariant();
}

std::string VelmoMessageText(std::string_view key, int32_t code, std::string_view params) {
  Variant result = VelmoMessageVariant(key, "", "", params, "", code);
  return result.Array().At({5, 0}).ToText();
}

EVelmo::EVelmo(std::string_view key, std::string_view component, std::string_view method,
               std::string_view params, int32_t code)
    : EVelmo(VelmoMessage(key, component, method, params, "", code)) {}

EVelmo::EVelmo(std::string_view component, std::string_view method, std::string_view params, int32_t code)
    : EVelmo(kNoKey, component, method, params, code) {}

EVelmo::EVelmo(TVarResult result)
    : std::runtime_error(result.Message), result_(std::make_shared<const TVarResult>(std::move(result))) {}

}  // namespace orvex
