// What the update engine shows while it works, as the engine sees it: the
// copy page of the wizard (step title, bytes, connection type, server,
// animation, Cancel) and the small window shown while the services are being
// interrupted. The Qt wizard implements them in update/ui; the base classes
// show nothing and are what runs without a display.
//
// ProcessMessages lets the program's main loop run pending work (repaints,
// a press of Cancel); the engine calls it between steps and during transfers.
// Thread rule: the program's main thread.
#pragma once

#include <cstdint>
#include <string>

namespace orvex {

class TCopyView {
 public:
  virtual ~TCopyView() = default;
  virtual void ShowStepTitle(const std::string& text) {}
  virtual void ShowBytes(uint64_t done, uint64_t total) {}
  virtual void ShowConnectionType(const std::string& type) {}
  virtual void ShowServer(const std::string& server) {}
  virtual void StartAnimation() {}
  virtual void StopAnimation() {}
  virtual void ProcessMessages() {}
  // Whether the user asked to stop; polled while a file streams in.
  virtual bool CancelRequested() { return false; }
};

class TInterruptionView {
 public:
  virtual ~TInterruptionView() = default;
  virtual void SetCaption(const std::string& caption) {}
  virtual void Show() {}
  virtual void StartAnimation() {}
  virtual void StopAnimation() {}
  virtual void ProcessMessages() {}
  // Whether "Cancelar" was pressed.
  virtual bool CancelRequested() { return false; }
};

}  // namespace orvex
