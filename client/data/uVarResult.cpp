#include "client/data/uVarResult.h"

#include "platform/text.h"

namespace orvex {

const TClassInfo& TErrorItem::Class() {
  static const TClassInfo info{
      "TErrorItem",
      [] { return std::make_unique<TErrorItem>(); },
      {
          VariantProperty("DetailBookMark", &TErrorItem::DetailBookMark),
          IntegerProperty("ErrorCode", &TErrorItem::ErrorCode),
          IntegerProperty("ErrorType", &TErrorItem::ErrorType),
          StringProperty("FieldName", &TErrorItem::FieldName),
          IntegerProperty("HelpContext", &TErrorItem::HelpContext),
          StringProperty("HelpName", &TErrorItem::HelpName),
          VariantProperty("MasterBookMark", &TErrorItem::MasterBookMark),
          StringProperty("Message", &TErrorItem::Message),
          StringProperty("NativeMessage", &TErrorItem::NativeMessage),
          StringProperty("FieldInMaster", &TErrorItem::FieldInMaster),
      }};
  return info;
}

const TClassInfo& TVarResult::Class() {
  static const TClassInfo info{
      "TVarResult",
      [] { return std::make_unique<TVarResult>(); },
      {
          IntegerProperty("ErrorType", &TVarResult::ErrorType),
          StringProperty("Component", &TVarResult::Component),
          StringProperty("Method", &TVarResult::Method),
          IntegerProperty("ErrorCode", &TVarResult::ErrorCode),
          StringProperty("Title", &TVarResult::Title),
          StringProperty("Message", &TVarResult::Message),
          StringProperty("NativeMessage", &TVarResult::NativeMessage),
          StringProperty("HelpName", &TVarResult::HelpName),
          IntegerProperty("HelpContext", &TVarResult::HelpContext),
          IntegerProperty("Buttons", &TVarResult::Buttons),
          CharProperty("EventType", &TVarResult::EventType),
          ListProperty("StackErrors", &TVarResult::StackErrors),
          VariantProperty("ErrRecordset", &TVarResult::ErrRecordset),
      }};
  return info;
}

void TVarResult::Initialize() {
  *this = TVarResult();
}

namespace {

const TConvertInfo& ResultConverter() {
  static const TConvertInfo converter(TVarResult::Class());
  return converter;
}

}  // namespace

Variant TVarResult::ToVariant() const {
  return ResultConverter().ObjectsToData({this});
}

std::unique_ptr<TVarResult> TVarResult::FromVariant(const Variant& value) {
  auto objects = ResultConverter().DataToObjects(value);
  if (objects.empty()) return nullptr;
  std::unique_ptr<TVarResult> result(static_cast<TVarResult*>(objects.front().release()));
  if (result->Title.empty()) result->Title = DefaultTitle(result->ErrorType);
  return result;
}

std::string DefaultTitle(int32_t error_type) {
  switch (error_type) {
    case 16: return "Atención";
    case 32: return "Atención";
    case 48: return "Consulta";
    case 64: return "Información";
    case 80: return "Atención";
    default: return "";
  }
}

bool ResultText(const Variant& result, std::string& text) {
  text.clear();
  std::unique_ptr<TVarResult> converted = TVarResult::FromVariant(result);
  if (!converted) return false;
  if (!Trim(converted->NativeMessage).empty() && !EqualsNoCase(converted->NativeMessage, converted->Message)) {
    text = " " + converted->Message + " (" + converted->NativeMessage + ") ";
  } else {
    text = " " + converted->Message;
  }
  return true;
}

}  // namespace orvex
