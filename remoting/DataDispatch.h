// TDataDispatch: the proxy for an object that lives on the other side of a
// connection. Name look-ups and calls are forwarded to the interpreter that
// made it, with the remote object's index; destroying it sends a release
// request for that index.
//
// A proxy outlives neither its connection nor its interpreter in any useful
// way: when the connection goes (or the interpreter is destroyed) every
// proxy it handed out is marked dead. A dead proxy sends nothing when it is
// destroyed, so a proxy of an old connection can never free an object of a
// new one, and its calls throw EInterpreterError "El objeto remoto ya no
// está disponible: se perdió la conexión (objeto %d)".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/variant.h"

namespace orvex {

class TCustomDataBlockInterpreter;

// Shared between an interpreter and the proxies it made during one
// connection; the interpreter clears `interpreter` when the connection goes.
struct ProxyLink {
  std::mutex mutex;
  TCustomDataBlockInterpreter* interpreter = nullptr;
  size_t live_proxies = 0;
};

class TDataDispatch : public IDispatchObject {
 public:
  TDataDispatch(std::shared_ptr<ProxyLink> link, int32_t index);
  ~TDataDispatch() override;
  TDataDispatch(const TDataDispatch&) = delete;
  TDataDispatch& operator=(const TDataDispatch&) = delete;

  std::string ClassName() const override { return "TDataDispatch"; }
  // No type information is offered.
  int GetTypeInfoCount() const { return 0; }
  // The remote dispatch ID of `name`, or -1 when the remote object has no
  // such member. Throws EInterpreterError when the proxy is dead or the
  // request fails, AutomationError (the HRESULT, "Error %08X en la llamada
  // al objeto remoto") when the peer answers with another failure.
  int32_t GetIDOfName(std::string_view name) const override;
  // Invokes the remote member; by-reference arguments receive the values the
  // remote side left in them. A remote exception is thrown again as
  // AutomationError with the remote error code (DISP_E_EXCEPTION when the
  // peer sent none) and the remote description; any other failing HRESULT
  // as AutomationError of that HRESULT, "Error %08X en la llamada al objeto
  // remoto". A dead proxy or a failed request throws EInterpreterError.
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override;

  int32_t Index() const { return index_; }
  bool IsAlive() const;
  const ProxyLink* Link() const { return link_.get(); }

 private:
  TCustomDataBlockInterpreter& LiveInterpreter() const;

  std::shared_ptr<ProxyLink> link_;
  int32_t index_;
};

}  // namespace orvex
