#include "client/session/ufrmSplash.h"

#include <algorithm>

#include "client/session/user_names.h"
#include "common/uOvWriteToLog.h"
#include "common/ui_interface.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

constexpr const char* kAttention = "Atención";

}  // namespace

TfrmSplash::TfrmSplash(std::unique_ptr<TSplashView> view) : view_(std::move(view)) {}

TfrmSplash::~TfrmSplash() = default;

bool TfrmSplash::Run(TLogOn& logon, const LogonRequest& request, bool& cancelled) {
  logon_ = &logon;
  request_ = request;
  client_ = TOvSysInfoGateWay::SysClientNewInstance(request.hl_number);
  TCUConfig& settings = client_->CUConfig();
  machine_ = logon.HLMachine();
  system_mode_ = logon.SystemMode();
  caller_gave_user_ = false;

  const SplitName name = SplitUserName(request.user_name);
  domains_ = {settings.UltimoAccesoDominio()};
  network_enabled = request.mode != kModeVelmoAdmin;
  if (request.mode == kModeVelmoAdmin) {
    domains_.clear();
    domain.clear();
    network = false;
  } else {
    domain = settings.UltimoAccesoDominio();
  }
  // Network logons exist only over the platform's own connection type.
  if (logon.ServerConnectionType() != 0) {
    network_enabled = false;
    network = false;
  }
  if (!name.user.empty()) {
    caller_gave_user_ = true;
    show_legal_ = false;
    user = name.user;
    domain = name.domain;
    network = network_enabled && EqualsNoCase(name.user, LoginName()) && request.user_type == 1;
    company_to_use_ = request.company_id;
  } else {
    show_legal_ = settings.ShowCopyRight();
    network = network_enabled && settings.UsaLogueoRed();
    company_to_use_ = settings.UltimoAccesoEmpresa();
  }
  show_at_start = show_legal_;

  step_ = kStepLegal;
  ShowStep();
  if (!Finished()) {
    visible_ = true;
    view_->Run(*this);
  }
  const bool ok = step_ == kStepDone;
  if (ok) {
    settings.SetShowCopyRight(show_at_start);
    settings.SetUsaLogueoRed(network);
    settings.SetUltimoAccesoDominio(domain);
    TOvSysInfoGateWay::SetClientCurrentUser(*client_);
  }
  cancelled = cancelled_;
  client_.reset();
  logon_ = nullptr;
  return ok;
}

void TfrmSplash::ShowStep() {
  switch (step_) {
    case kStepClose:
    case kStepDone:
      return;
    case kStepLegal:
      view_->SetBackEnabled(false);
      if (!show_legal_) return Next();
      shown_.insert(kStepLegal);
      view_->ShowPage(kStepLegal);
      return;
    case kStepServer:
      view_->SetBackEnabled(shown_.count(kStepLegal) > 0);
      if (!machine_.empty()) return Next();
      view_->ShowPage(kStepServer);
      return;
    case kStepUser: {
      view_->SetBackEnabled(shown_.count(kStepLegal) > 0);
      view_->SetNextEnabled(true);
      TCUConfig& settings = client_->CUConfig();
      if (network) {
        user = Trim(LoginName());
      } else {
        if (Trim(user).empty()) user = settings.UltimoAccesoUsuario();
        if (Trim(domain).empty() && network_enabled) domain = settings.UltimoAccesoDominio();
      }
      logon_kind_ = Trim(user).empty() ? 0 : logon_->LogonKind(JoinUserName(domain, user), request_.mode, logon_kind_);
      if (caller_gave_user_ && (logon_kind_ == 2 || network)) return Next();
      if (system_mode_ == 1) domain = request_.mode == kModeVelmoAdmin ? "" : "ORVEX";
      shown_.insert(kStepUser);
      view_->ShowPage(kStepUser);
      return;
    }
    case kStepAdministrator:
      return Next();
    case kStepCompany: {
      view_->SetBackEnabled(true);
      if (!caller_gave_user_) view_->ShowPage(kStepCompany);
      view_->SetNextEnabled(FillCompanies());
      if (caller_gave_user_) return Next();
      const std::string last = client_->CUConfig().UltimoAccesoEmpresa();
      if (!last.empty() && !companies_.empty() &&
          std::any_of(companies_.begin(), companies_.end(), [&](const auto& row) { return row.second == last; })) {
        selected_company = last;
      }
      return;
    }
  }
}

void TfrmSplash::Next() {
  if (Validate()) {
    ++step_;
  } else {
    caller_gave_user_ = false;
  }
  ShowStep();
}

void TfrmSplash::Back() {
  do {
    --step_;
  } while (step_ > kStepClose && shown_.count(step_) == 0);
  ShowStep();
}

void TfrmSplash::Cancel() {
  cancelled_ = true;
  step_ = kStepClose;
  ShowStep();
}

bool TfrmSplash::Validate() {
  std::string err;
  switch (step_) {
    case kStepServer:
      if (logon_->ValidateHLKeyEx(machine_, err)) return true;
      machine_.clear();
      return false;
    case kStepUser: {
      // A password typed in the dialog is checked; one never asked for is
      // no password at all.
      std::optional<std::string> typed;
      if (visible_ || !password.empty()) typed = password;
      if (!logon_->CheckUsuario(domain, user, err, visible_, network, request_.mode, typed)) {
        Message(err, kAttention);
        step_ = kStepServer;
        return false;
      }
      if (!network) {
        client_->CUConfig().SetUltimoAccesoUsuario(user);
        client_->CUConfig().SetUltimoAccesoDominio(domain);
      }
      if (!Trim(domain).empty() && std::find(domains_.begin(), domains_.end(), domain) == domains_.end()) {
        domains_.push_back(domain);
      }
      if (request_.mode != kModeDomainAdmin && request_.mode != kModeVelmoAdmin) step_ = kStepAdministrator;
      return true;
    }
    case kStepAdministrator:
      if (!logon_->CheckAdministrator(err)) {
        Message(err, kAttention);
        step_ = kStepServer;
        return false;
      }
      step_ = kStepCompany;
      return true;
    case kStepCompany: {
      std::string company = company_to_use_;
      if (!caller_gave_user_ && !selected_company.empty()) company = selected_company;
      if (!logon_->CheckEmpresa(company, err)) {
        if (!err.empty()) Message(err, kAttention);
        return false;
      }
      try {
        client_->CUConfig().SetUltimoAccesoEmpresa(company);
      } catch (const std::exception& e) {
        LogFile().WriteException(ltError, "Asignando el identificador de empresa (SPL002)", e);
      }
      return true;
    }
    default:
      return true;
  }
}

bool TfrmSplash::FillCompanies() {
  companies_.clear();
  try {
    const Variant list = logon_->CompaniesList();
    const Variant& rows = list.Deref();
    if (rows.IsArray() && rows.Array().Dimensions() == 2) {
      const SafeArray& array = rows.Array();
      for (int32_t i = array.LBound(0); i <= array.UBound(0); ++i) {
        const int32_t first = array.LBound(1);
        companies_.emplace_back(array.Get({i, first}).ToText(), array.Get({i, first + 1}).ToText());
      }
    }
  } catch (const std::exception& e) {
    LogFile().WriteException(ltError, "No pudo obtenerse la lista de empresas. (SPL004)", e);
  }
  view_->SetCompanies(companies_);
  if (companies_.empty()) {
    Message("No pudo obtenerse la lista de empresas. \r\nContacte al administrador del sistema y verifique su nivel "
            "de acceso.",
            "Acceso a empresas");
    LogFile().Write(ltError, "No pudo obtenerse la lista de empresas. (SPL005)");
    return false;
  }
  selected_company = companies_.front().second;
  return true;
}

void TfrmSplash::Message(const std::string& text, const std::string& caption) {
  LogFile().Write(ltMsg, text);
  shown_messages.push_back(text);
  Ui().ShowMessage(UiKind::kWarning, caption + ": " + text);
}

}  // namespace orvex
