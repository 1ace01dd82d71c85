// The result-analysis object, "Velmo_VResult.VResult": what the active
// process's AnalyzeResult hands a module program for a result variant (see
// uVarResult.h), so the program reads the outcome by name instead of by
// position in the variant. It is a class of its own, created by ProgID, so
// that an installation can put another analyser in its place.
//
// Members (late-bound):
//   SetVResult(aResult)   takes the result variant to analyse
//   HasError -> Boolean   the variant holds a result
//   ResultText -> text    the text VelmoCli shows for it (ResultText)
//   Result -> variant     the variant as it was set
//   ErrorType, ErrorCode, Title, Message, NativeMessage, Component, Method,
//   ErrorCount            of its first result (0 or empty without one);
//                         ErrorCount is the number of detailed errors
//
// Errors: SetVResult of a variant that is not a result variant raises (the
// call's COM error) and leaves the object as it was.
//
// Thread rule: one thread at a time (the caller's apartment).
#pragma once

#include <memory>
#include <string>

#include "client/data/uVarResult.h"
#include "platform/automation/class_registry.h"
#include "platform/automation/dispatch_object.h"

namespace orvex {

inline constexpr const char* kVResultProgId = "Velmo_VResult.VResult";
inline constexpr const char* kVResultClsid = "{313C4B62-74F0-4443-A5E3-A7DD6C82F2D3}";

class TVResult : public AutomationObject {
 public:
  std::string ClassName() const override { return "TVResult"; }

  // Analyses `result`; throws TConvertError when it is not a result variant.
  void SetVResult(const Variant& result);
  bool HasError() const { return first_ != nullptr; }
  const Variant& Result() const { return result_; }
  // Empty when there is no error.
  std::string Text() const;
  // The first result; null when there is no error.
  const TVarResult* First() const { return first_.get(); }

 protected:
  const MemberTable& Members() const override;

 private:
  Variant result_;
  std::unique_ptr<TVarResult> first_;
};

// The analyser's class, for the process's class registry and the registry
// entries.
ClassInfo VResultClassInfo();

}  // namespace orvex
