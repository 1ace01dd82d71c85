// The result objects: the outcome of an operation of the application server
// or of VelmoCli, carried between them as a result variant (uConvertInfo.h).
// An empty result variant means success.
//
// TVarResult's published properties and their positions in the variant:
//   0 ErrorType (Integer)     1 Component (string)     2 Method (string)
//   3 ErrorCode (Integer)     4 Title (string)         5 Message (string)
//   6 NativeMessage (string)  7 HelpName (string)      8 HelpContext (Integer)
//   9 Buttons (Integer)      10 EventType (Char)      11 StackErrors (list of TErrorItem)
//  12 ErrRecordset (OleVariant)
// TErrorItem's:
//   0 DetailBookMark (OleVariant)  1 ErrorCode (Integer)  2 ErrorType (Integer)
//   3 FieldName (string)  4 HelpContext (Integer)  5 HelpName (string)
//   6 MasterBookMark (OleVariant)  7 Message (string)  8 NativeMessage (string)
//   9 FieldInMaster (string)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/data/uConvertInfo.h"
#include "platform/data/variant.h"

namespace orvex {

// One detailed error of a result.
class TErrorItem : public TPublishedObject {
 public:
  Variant DetailBookMark;
  int32_t ErrorCode = 0;
  int32_t ErrorType = 0;
  std::string FieldName;
  int32_t HelpContext = 0;
  std::string HelpName;
  Variant MasterBookMark;
  std::string Message;
  std::string NativeMessage;
  std::string FieldInMaster;

  static const TClassInfo& Class();
  const TClassInfo& ClassInfo() const override { return Class(); }
};

// A result: error type (0 no error; 16, 32, 48, 64, 80 as the default
// titles say), where it came from, its texts and help, and the detailed
// errors, which it owns.
class TVarResult : public TPublishedObject {
 public:
  int32_t ErrorType = 0;
  std::string Component;
  std::string Method;
  int32_t ErrorCode = 0;
  std::string Title;
  std::string Message;
  std::string NativeMessage;
  std::string HelpName;
  int32_t HelpContext = 0;
  int32_t Buttons = 0;
  // One character; a new result has a blank.
  std::string EventType = " ";
  std::vector<TErrorItem> StackErrors;
  // A recordset with the erroneous rows, or empty.
  Variant ErrRecordset;

  static const TClassInfo& Class();
  const TClassInfo& ClassInfo() const override { return Class(); }
  // Every text empty, every number 0, EventType a blank, no detailed errors,
  // ErrRecordset empty.
  void Initialize() override;

  // The result variant of a list holding just this result: [0..12, 0..0],
  // with cell [11, 0] empty when there are no detailed errors.
  Variant ToVariant() const;
  // nullptr for an empty variant (or one without columns); otherwise the
  // first result of the variant, whose empty Title takes DefaultTitle of its
  // ErrorType. Throws TConvertError when `value` is not a result variant.
  static std::unique_ptr<TVarResult> FromVariant(const Variant& value);
};

// The caption of a result without a title: 16 "Atención", 32 "Atención",
// 48 "Consulta", 64 "Información", 80 "Atención"; empty for other types.
std::string DefaultTitle(int32_t error_type);

// The text VelmoCli shows for a result variant. Returns false, with an empty
// text, when the variant is empty (nothing to report). Otherwise the text is
// " " + Message + " (" + NativeMessage + ") " when NativeMessage, trimmed, is
// not empty and differs from Message without regard to case, else
// " " + Message; returns true. Throws TConvertError when `result` is not a
// result variant.
bool ResultText(const Variant& result, std::string& text);

}  // namespace orvex
