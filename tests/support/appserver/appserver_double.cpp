#include "tests/support/appserver/appserver_double.h"

#include "tests/support/appserver/double_listener.h"
#include "tests/support/appserver/double_state.h"

namespace orvex {

AppServerDouble::AppServerDouble() : AppServerDouble(appserver::LoadFixture(appserver::SampleFixtureFiles())) {}

AppServerDouble::AppServerDouble(appserver::AppServerFixture fixture)
    : state_(std::make_shared<appserver::DoubleState>(std::move(fixture))) {}

AppServerDouble::~AppServerDouble() { Stop(); }

void AppServerDouble::Start(uint16_t port, const std::string& address) {
  Stop();
  state_->SetStopping(false);
  listener_ = std::make_unique<appserver::DoubleListener>(state_, address, port);
}

void AppServerDouble::Stop() {
  if (!listener_) return;
  state_->SetStopping(true);
  listener_->Stop();
  listener_.reset();
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
  state_->network_validated.clear();
}

uint16_t AppServerDouble::port() const { return listener_ ? listener_->port() : 0; }

std::vector<AppServerCall> AppServerDouble::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

void AppServerDouble::ClearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
}

std::vector<std::string> AppServerDouble::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}

size_t AppServerDouble::OpenSessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

void AppServerDouble::SetCallObserver(std::function<void(const AppServerCall&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

void AppServerDouble::FailNext(const std::string& method, Variant result) {
  appserver::CallOrder order;
  order.kind = appserver::CallOrder::Kind::kResult;
  order.result = std::move(result);
  state_->AddOrder(method, std::move(order));
}

void AppServerDouble::FailNext(const std::string& method, const std::string& text) {
  appserver::CallOrder order;
  order.kind = appserver::CallOrder::Kind::kError;
  order.text = text;
  state_->AddOrder(method, std::move(order));
}

void AppServerDouble::DelayNext(const std::string& method, int ms) {
  appserver::CallOrder order;
  order.kind = appserver::CallOrder::Kind::kDelay;
  order.delay_ms = ms;
  state_->AddOrder(method, std::move(order));
}

void AppServerDouble::DropNext(const std::string& method) {
  appserver::CallOrder order;
  order.kind = appserver::CallOrder::Kind::kDrop;
  state_->AddOrder(method, std::move(order));
}

void AppServerDouble::SetPasswordDecoder(std::function<std::string(const std::string&)> decoder) {
  std::lock_guard lock(state_->mutex);
  state_->decoder = std::move(decoder);
}

Variant AppServerDouble::MessageResult(int32_t code, const std::string& method,
                                       const std::vector<std::string>& params) const {
  return state_->MessageResult(code, "Velmo_ServerManager.VelmoSession", method, params);
}

const appserver::AppServerFixture& AppServerDouble::fixture() const { return state_->fixture; }

}  // namespace orvex
