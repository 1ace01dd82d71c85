// Results built from an installation's message table, and EVelmo, the
// exception that carries such a result.
//
// The message table is the persisted recordset "velmo_msg.atg" in the
// installation's folder. Its columns: "ErrorCode" (compared as text),
// "Title", "Message", "HelpName", "HelpContext", "Buttons", "ErrorType" and
// "Evento" (the event type; its first character is used). The rows of codes
// 0 and 1000 stand in for missing codes below 1000 and from 1000 on.
//
// A message takes its parameters from one text in which "~" separates them
// (see SplitMessageParams); the message is then a format text for
// FormatText (client/data/format_text.h) with each parameter as a text
// argument, so a message with more directives than parameters cannot be
// built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/data/uVarResult.h"
#include "platform/data/variant.h"

namespace orvex {

// The key that stands for "no installation key given".
inline constexpr const char* kNoKey = "NOHAYLLAVE";
inline constexpr const char* kMessageFileName = "velmo_msg.atg";

// Any failure to build a result from the message table; what() is always
// "Fallo la creacion de la Excepcion".
class EMessageTable : public std::runtime_error {
 public:
  EMessageTable();
};

// The parameters of `params`: the text split at every "~"; the last piece
// ends at the first line feed, if any; an empty text gives no pieces.
std::vector<std::string> SplitMessageParams(std::string_view params);

// `message` formatted with the pieces of `params` as text arguments when
// there are at most 12 of them (none included); unchanged when there are
// more. Throws FormatError as FormatText does.
std::string FormatMessageParams(const std::string& message, std::string_view params);

// Builds the result of `code` from the message table `file`: the row of
// that code, or else of code 0 (codes below 1000) or 1000; its title
// (DefaultTitle of its type when empty), message (formatted with `params`),
// help name, help context, buttons, error type (Null is 0) and event type
// (a blank when "Evento" is empty), with the given native message, code,
// method, component and detailed errors. Throws EMessageTable on any
// failure: an unreadable file, no row or more than one row for the code, a
// message that does not format; the cause is written to the log.
TVarResult ResultFromMessageTable(const std::filesystem::path& file, std::vector<TErrorItem> details,
                                  std::string_view params, std::string_view native_message,
                                  int32_t code, std::string_view method, std::string_view component);

// The folder of the message table of `key`, ending in "/". For kNoKey the
// key is that of the installation server whose folder is the running
// program's folder, else the first installation client of the information
// service. A key of exactly 10 characters (trimmed) gives the server's
// folder ("ServerSystemDir"), or when that is empty the client's
// ("SystemDir"); any other key, and any failure of the information service,
// gives "./".
std::string MessageFolder(std::string_view key);

// The result of `code` from the message table in `folder` (a folder ending
// in "/"). Never throws: a missing table gives error type 16, event type
// "T", code 1000, the method and component, and the message
// "El archivo de mensajes <file> no existe. #13#10 Mensaje original: Código
// (<code>) - <params>."; a table that fails gives the same with the failure's
// text as native message and the message "No fue posible invocar al método
// de generación de la excepción. #13#10 Mensaje original: Código (<code>) -
// <native message>.".
TVarResult MessageFromFolder(const std::string& folder, std::string_view component, std::string_view method,
                             std::string_view params, std::string_view native_message, int32_t code);

// MessageFromFolder(MessageFolder(key), ...): the message lookup by
// installation. Never throws.
TVarResult VelmoMessage(std::string_view key, std::string_view component, std::string_view method,
                        std::string_view params, std::string_view native_message, int32_t code);
// The result variant of VelmoMessage.
Variant VelmoMessageVariant(std::string_view key, std::string_view component, std::string_view method,
                            std::string_view params, std::string_view native_message, int32_t code);
// The Message cell [5, 0] of VelmoMessageVariant with no component, method
// or native message.
std::string VelmoMessageText(std::string_view key, int32_t code, std::string_view params);

// An error that carries the result built for it; what() is its Message.
class EVelmo : public std::runtime_error {
 public:
  // The result of VelmoMessage for `key` (kNoKey in the second form).
  EVelmo(std::string_view key, std::string_view component, std::string_view method,
         std::string_view params, int32_t code);
  EVelmo(std::string_view component, std::string_view method, std::string_view params, int32_t code);
  // Carries a result built elsewhere.
  explicit EVelmo(TVarResult result);

  const TVarResult& Result() const { return *result_; }
  // Result().ToVariant().
  Variant ResultVariant() const { return result_->ToVariant(); }

 private:
  // Copies of the exception (as it is thrown and caught) share one result.
  std::shared_ptr<const TVarResult> result_;
};

}  // namespace orvex
