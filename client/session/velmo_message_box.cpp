#include "client/session/velmo_message_box.h"

#include "client/session/uAssistant.h"

namespace orvex {

const MemberTable& TVelmoMessageBox::Members() const {
  using Args = std::vector<Variant>;
  auto text = [](Args& args, size_t i) { return Argument(args, i).Deref().ToText(); };
  auto number = [](Args& args, size_t i) { return Argument(args, i).Deref().ToInt32(); };
  static const MemberTable table{
      Method<TVelmoMessageBox>("MessageBox", 1,
                               [=](TVelmoMessageBox&, Args& args) {
                                 return Variant(SystemMessageBox(text(args, 1), text(args, 2), number(args, 3)));
                               }),
      Method<TVelmoMessageBox>("MessageDetailedBox", 2,
                               [=](TVelmoMessageBox&, Args& args) {
                                 std::string detail = text(args, 2);
                                 std::string shown = detail.empty() ? text(args, 1) : text(args, 1) + "\n" + detail;
                                 return Variant(SystemMessageBox(shown, text(args, 3), number(args, 4)));
                               }),
      Method<TVelmoMessageBox>("Play", 3, [](TVelmoMessageBox&, Args&) { return Variant(); }),
      Method<TVelmoMessageBox>("CloseAgent", 4, [](TVelmoMessageBox&, Args&) { return Variant(); }),
  };
  return table;
}

ClassInfo VelmoMessageBoxClassInfo() {
  ClassInfo info;
  info.prog_id = kMessageBoxProgId;
  info.clsid = "{5C0E7A41-9D2B-4F63-8A17-3E6B0D94C2F1}";
  info.description = kMessageBoxProgId;
  info.create = [] { return std::make_shared<TVelmoMessageBox>(); };
  return info;
}

}  // namespace orvex
