// AutomationError: the error of an automation call, as a caller sees it: a
// result code numbered as the platform's HRESULTs and the error's text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvex {

// Result codes the runtime produces (the platform's numbers).
inline constexpr int32_t kHrOk = 0;
inline constexpr int32_t kHrNotImplemented = static_cast<int32_t>(0x80004001);   // E_NOTIMPL
inline constexpr int32_t kHrFail = static_cast<int32_t>(0x80004005);             // E_FAIL
inline constexpr int32_t kHrUnexpected = static_cast<int32_t>(0x8000FFFF);       // E_UNEXPECTED
inline constexpr int32_t kHrAccessDenied = static_cast<int32_t>(0x80070005);     // E_ACCESSDENIED
inline constexpr int32_t kHrMemberNotFound = static_cast<int32_t>(0x80020003);   // DISP_E_MEMBERNOTFOUND
inline constexpr int32_t kHrTypeMismatch = static_cast<int32_t>(0x80020005);     // DISP_E_TYPEMISMATCH
inline constexpr int32_t kHrUnknownName = static_cast<int32_t>(0x80020006);      // DISP_E_UNKNOWNNAME
inline constexpr int32_t kHrException = static_cast<int32_t>(0x80020009);        // DISP_E_EXCEPTION
inline constexpr int32_t kHrBadParamCount = static_cast<int32_t>(0x8002000E);    // DISP_E_BADPARAMCOUNT
inline constexpr int32_t kHrClassNotRegistered = static_cast<int32_t>(0x80040154);  // REGDB_E_CLASSNOTREG
inline constexpr int32_t kHrServerExecFailure = static_cast<int32_t>(0x80080005);   // CO_E_SERVER_EXEC_FAILURE
inline constexpr int32_t kHrDisconnected = static_cast<int32_t>(0x80010108);        // RPC_E_DISCONNECTED
inline constexpr int32_t kHrWrongThread = static_cast<int32_t>(0x8001010E);         // RPC_E_WRONG_THREAD
inline constexpr int32_t kHrTimeout = static_cast<int32_t>(0x8001011F);             // RPC_E_TIMEOUT

// The error of a call. what() is the text alone, so that a caller that shows
// the message shows what the member said.
class AutomationError : public std::runtime_error {
 public:
  AutomationError(int32_t code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// "0x80020009" style text of a code, for logs.
std::string HResultText(int32_t code);

}  // namespace orvex
