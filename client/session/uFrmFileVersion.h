// TFrmFileVersion: the window that shows, while the platform version check
// walks an installation's file list, which folder and file it is looking
// at. There is at most one per process; the check shows it for a key,
// reports each file and closes it. The model decides what is shown and
// when; a view (Qt, in client/ui) draws it, and without one nothing is
// drawn, as without an interactive user.
//
// Thread rule: the program's main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/data/uVelmoResources.h"

namespace orvex {

inline constexpr const char* kFileVersionCaption =
    "Verificando la versión de los ejecutables de la instalación local.";
// The window's client size at 96 pixels per inch, and the width the folder
// and file labels shorten their texts to.
inline constexpr int kFileVersionWidth = 500;
inline constexpr int kFileVersionHeight = 400;
inline constexpr int kFileVersionLabelWidth = 250;

// What a view draws. Texts arrive whole; the view shortens them to the
// label width in its font.
class TFileVersionView {
 public:
  virtual ~TFileVersionView() = default;
  virtual void Show(const std::string& caption, const TVelmoPicture& picture) {}
  virtual void ShowFile(const std::string& folder, const std::string& file) {}
  virtual void BringToFront() {}
  virtual void Close() {}
};

class TFrmFileVersion {
 public:
  using ViewFactory = std::function<std::unique_ptr<TFileVersionView>()>;

  // How the program makes its view; without a factory nothing is drawn.
  static void SetViewFactory(ViewFactory factory);

  // Creates the window when there is none and shows it with the product
  // picture of `hl_number` (read from the key's client record).
  static void Show(const std::string& hl_number);
  // Logs the name and counts it; every fifth file is shown.
  static void ReportFile(const std::string& path);
  // Closes and frees the window.
  static void Close();

  // The open window, for tests; nullptr when none.
  static const TFrmFileVersion* Current();
  int FilesReported() const { return count_; }
  const std::string& ShownFolder() const { return folder_; }
  const std::string& ShownFile() const { return file_; }

 private:
  explicit TFrmFileVersion(std::unique_ptr<TFileVersionView> view) : view_(std::move(view)) {}
  void SetFileVersion(const std::string& path);

  std::unique_ptr<TFileVersionView> view_;
  int count_ = 0;
  std::string folder_;
  std::string file_;
};

}  // namespace orvex
