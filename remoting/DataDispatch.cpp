#include "remoting/DataDispatch.h"

#include <cstdio>

#include "remoting/DataBlockInterpreter.h"
#include "platform/automation/automation_error.h"

namespace orvex {

TDataDispatch::TDataDispatch(std::shared_ptr<ProxyLink> link, int32_t index)
    : link_(std::move(link)), index_(index) {
  std::lock_guard lock(link_->mutex);
  ++link_->live_proxies;
}

TDataDispatch::~TDataDispatch() {
  TCustomDataBlockInterpreter* interpreter = nullptr;
  {
    std::lock_guard lock(link_->mutex);
    --link_->live_proxies;
    interpreter = link_->interpreter;
  }
  if (interpreter == nullptr) return;  // dead: the object is not ours to free any more
  try {
    interpreter->RemoteFreeObject(index_);
  } catch (...) {
    // A release that cannot be sent is lost with the connection.
  }
}

bool TDataDispatch::IsAlive() const {
  std::lock_guard lock(link_->mutex);
  return link_->interpreter != nullptr;
}

TCustomDataBlockInterpreter& TDataDispatch::LiveInterpreter() const {
  std::lock_guard lock(link_->mutex);
  if (link_->interpreter == nullptr) {
    throw EInterpreterError("El objeto remoto ya no está disponible: se perdió la conexión (objeto " +
                            std::to_string(index_) + ")");
  }
  return *link_->interpreter;
}

namespace {

[[noreturn]] void ThrowFailure(int32_t hr) {
  char text[80];
  std::snprintf(text, sizeof text, "Error %08X en la llamada al objeto remoto", static_cast<uint32_t>(hr));
  throw AutomationError(hr, text);
}

// A remote exception whose code is not a failure code (a peer that leaves it
// 0) is still a failure of the call.
[[noreturn]] void ThrowRemoteException(const RemoteException& error) {
  throw AutomationError(error.code < 0 ? error.code : kDispEException, error.description);
}

}  // namespace

int32_t TDataDispatch::GetIDOfName(std::string_view name) const {
  std::vector<int32_t> ids;
  int32_t hr = LiveInterpreter().RemoteGetIDsOfNames(index_, {std::string(name)}, ids);
  if (hr == kDispEUnknownName) return -1;
  if (hr != kSOk || ids.empty()) ThrowFailure(hr);
  return ids.front();
}

Variant TDataDispatch::Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) {
  Variant result;
  RemoteException error;
  int32_t hr = LiveInterpreter().RemoteInvoke(index_, dispid, flags, args, &result, &error);
  if (hr == kDispEException) ThrowRemoteException(error);
  if (hr != kSOk) ThrowFailure(hr);
  return result;
}

}  // namespace orvex
