#include "clients/cpp/module_program.h"

#include "platform/automation/dispatch_object.h"
#include "remoting/local_client.h"

namespace orvex {

ModuleProgram::ModuleProgram(MainLoop& loop) : loop_(loop), window_(loop) {}

void ModuleProgram::Open() {
  window_.Open();
  window_.OnQuit([this] {
    quit_requested_ = true;
    if (on_quit_) on_quit_();
  });
}

void ModuleProgram::OnNotification(std::function<void(int64_t code)> handler) {
  if (notifications_ != 0) window_.bus().Unsubscribe(notifications_);
  notifications_ = 0;
  if (!handler) return;
  notifications_ = window_.bus().Subscribe("DRAVO_APP_NOTIFICATION", [handler = std::move(handler)](const BusMessage& m) {
    handler(static_cast<int64_t>(m.wparam));
  });
}

DispatchPtr ModuleProgram::LogOn(const ModuleLogon& logon) {
  DispatchPtr object = CreateAutomationObject("VelmoCli.LogOn");
  Variant err{std::string()};
  const bool ok = CallByName(*object, "LogServerUserEx", DISPATCH_METHOD,
                             {Variant(logon.hl_number), Variant::I4(0), Variant(logon.user_name),
                              Variant(logon.password), Variant(logon.company_id), Variant(logon.app_title),
                              Variant::I4(static_cast<int32_t>(AppHandle())), Variant::I4(logon.module_number),
                              Variant::I4(logon.process_number), Variant::ByRef(&err)})
                      .ToBool();
  if (ok) return object;
  const int32_t state = CallByName(*object, "LogState", DISPATCH_PROPERTYGET).ToInt32();
  std::string text = err.IsEmptyOrNull() ? "" : err.ToText();
  if (text.empty()) text = "VelmoCli no inició la sesión (estado " + std::to_string(state) + ")";
  throw ModuleLogonError(text, state);
}

void ModuleProgram::RunUntilQuit(const std::function<bool()>& done) {
  loop_.RunUntil([&] { return quit_requested_ || (done && done()); });
}

}  // namespace orvex
