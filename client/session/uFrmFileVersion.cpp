/*
 * Keeps the single file-version window of the process in a function-local static pointer, made on
 * the first Show with a view from the registered factory, or with a base view that draws nothing.
 * ReportFile passes each checked path to the open window, which counts it and splits every fifth
 * path into folder and file for the view; with no window open, reports are dropped. Close tells
 * the view to close and frees the window, so the next Show starts a new one with its count at
 * zero.
 */
#include "client/session/uFrmFileVersion.h"

#include <filesystem>

#include "common/uOvWriteToLog.h"
#include "sysinfo/protocol/uOvSysInfoGW.h"

namespace orvex {
namespace {

// A function-local static, so the factory exists before its first use whatever the order of static
// initialisation.
TFrmFileVersion::ViewFactory& Factory() {
  static TFrmFileVersion::ViewFactory factory;
  return factory;
}

std::unique_ptr<TFrmFileVersion>& Window() {
  static std::unique_ptr<TFrmFileVersion> window;
  return window;
}

// Every how many files the labels change: showing each one would cost more
// than the check itself on a long list.
constexpr int kShowEvery = 5;

}  // namespace

void TFrmFileVersion::SetViewFactory(ViewFactory factory) { Factory() = std::move(factory); }

const TFrmFileVersion* TFrmFileVersion::Current() { return Window().get(); }

void TFrmFileVersion::Show(const std::string& hl_number) {
  std::unique_ptr<TFrmFileVersion>& window = Window();
  if (!window) {
    std::unique_ptr<TFileVersionView> view =
        Factory() ? Factory()() : std::make_unique<TFileVersionView>();
    window.reset(new TFrmFileVersion(std::move(view)));
  }
  TVelmoPicture picture;
  try {
    std::unique_ptr<TSysClient> client = TOvSysInfoGateWay::SysClientNewInstance(hl_number);
    LoadProductPicture(picture, client->SystemDir(), kPictureLogin, client->TipoSistema(),
                       client->CountryCustomization(), client->Categoria());
  } catch (const std::exception& e) {
    // The window is only a picture and two labels: without the key's
    // record it shows no picture.
    LogFile().WriteException(ltError, "TFrmFileVersion.Show", e);
  }
  window->view_->Show(kFileVersionCaption, picture);
  window->view_->BringToFront();
}

void TFrmFileVersion::ReportFile(const std::string& path) {
  if (Window()) Window()->SetFileVersion(path);
}

void TFrmFileVersion::SetFileVersion(const std::string& path) {
  LogFile().Write(ltStart, "TFrmFileVersion.Set_FileVersion  Value : " + path);
  ++count_;
  // With kShowEvery at 5, calls 5, 10, 15 and so on update the labels; calls 1 to 4 only count and
  // log.
  if (count_ % kShowEvery == 0) {
    const std::filesystem::path p(path);
    folder_ = p.parent_path().string();
    file_ = p.filename().string();
    view_->ShowFile(folder_, file_);
  }
  LogFile().Write(ltDown, "TFrmFileVersion.Set_FileVersion");
}

void TFrmFileVersion::Close() {
  std::unique_ptr<TFrmFileVersion>& window = Window();
  if (!window) return;
  window->view_->Close();
  window.reset();
}

}  // namespace orvex
