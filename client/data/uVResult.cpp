#include "client/data/uVResult.h"

#include <utility>
#include <vector>

namespace orvex {

void TVResult::SetVResult(const Variant& result) {
  const Variant& value = result.Deref();
  std::unique_ptr<TVarResult> first = TVarResult::FromVariant(value);
  result_ = value;
  first_ = std::move(first);
}

std::string TVResult::Text() const {
  std::string text;
  ResultText(result_, text);
  return text;
}

const MemberTable& TVResult::Members() const {
  using T = TVResult;
  using Args = std::vector<Variant>;
  // A property of the first result, or `none` without one.
  auto first = [](auto read, Variant none) {
    return [read, none](T& r, Args&) { return r.First() ? read(*r.First()) : none; };
  };
  static const MemberTable table{
      Method<T>("SetVResult", 1,
                [](T& r, Args& args) {
                  r.SetVResult(Argument(args, 0));
                  return Variant();
                }),
      PropertyGet<T>("HasError", 2, [](T& r, Args&) { return Variant(r.HasError()); }),
      PropertyGet<T>("ResultText", 3, [](T& r, Args&) { return Variant(r.Text()); }),
      PropertyGet<T>("Result", 4, [](T& r, Args&) { return r.Result(); }),
      PropertyGet<T>(
          "ErrorType", 5,
          first([](const TVarResult& v) { return Variant(v.ErrorType); }, Variant(int32_t{0}))),
      PropertyGet<T>(
          "ErrorCode", 6,
          first([](const TVarResult& v) { return Variant(v.ErrorCode); }, Variant(int32_t{0}))),
      PropertyGet<T>("Title", 7,
                     first([](const TVarResult& v) { return Variant(v.Title); }, Variant(""))),
      PropertyGet<T>("Message", 8,
                     first([](const TVarResult& v) { return Variant(v.Message); }, Variant(""))),
      PropertyGet<T>(
          "NativeMessage", 9,
          first([](const TVarResult& v) { return Variant(v.NativeMessage); }, Variant(""))),
      PropertyGet<T>("Component", 10,
                     first([](const TVarResult& v) { return Variant(v.Component); }, Variant(""))),
      PropertyGet<T>("Method", 11,
                     first([](const TVarResult& v) { return Variant(v.Method); }, Variant(""))),
      PropertyGet<T>("ErrorCount", 12,
                     first(
                         [](const TVarResult& v) {
                           return Variant(static_cast<int32_t>(v.StackErrors.size()));
                         },
                         Variant(int32_t{0}))),
  };
  return table;
}

ClassInfo VResultClassInfo() {
  ClassInfo info;
  info.prog_id = kVResultProgId;
  info.clsid = kVResultClsid;
  info.description = kVResultProgId;
  info.create = [] { return std::make_shared<TVResult>(); };
  return info;
}

}  // namespace orvex
