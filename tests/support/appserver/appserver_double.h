// AppServerDouble: a stand-in for the suite's application server that tests
// and scripts/run talk to over real TCP, in the socket block protocol exactly
// as the client speaks it (no local-channel extensions).
//
// A peer creates objects by ProgID or class GUID: the server sessions
// ("Velmo_ServerManager.VelmoSession", "Dravo_ServerManager.DravoSession"),
// the mask manager ("Velmo_MaskCli.VelmoMaskCli"), the lookup component and
// the component servers the fixture lists. Their members answer from the
// fixture (fixture.h) with result variants: empty on success, one result with
// the fixture's message (and one detailed error) on failure. Client
// descriptors handed out by "Login" live until "LogOut" or Stop().
//
// Every member call is recorded (values only). A test can make the next call of a method
// fail (with a result variant or with an automation error), wait before it
// answers, or drop the connection instead of answering; each such order is
// used once, by the next call of that method on any connection.
//
// Thread-safe: each connection is served on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/data/variant.h"
#include "tests/support/appserver/fixture.h"

namespace orvex {

// What a call's record holds in place of an object argument.
inline constexpr const char* kRecordedObject = "(objeto)";

// One member call as it arrived. It keeps values, never live objects: an
// object argument (a caller's object is a proxy, which must be free to send
// its release) is recorded as the text kRecordedObject.
struct AppServerCall {
  int connection = 0;       // 1, 2... in the order connections were accepted
  std::string prog_id;      // class of the object called
  std::string method;       // the member called (an unknown one as asked)
  std::vector<Variant> args;  // call order; by-reference values as they came in
  bool known = true;        // false: the object has no such member (name look-up)
};

namespace appserver {
struct DoubleState;
class DoubleListener;
}  // namespace appserver

class AppServerDouble {
 public:
  // Serves `fixture`; the default is the sample fixture built into the program.
  AppServerDouble();
  explicit AppServerDouble(appserver::AppServerFixture fixture);
  // Stops when still running.
  ~AppServerDouble();
  AppServerDouble(const AppServerDouble&) = delete;
  AppServerDouble& operator=(const AppServerDouble&) = delete;

  // Listens on `address`:`port` (0 picks a free port) and serves every
  // connection until Stop(). Throws ChannelError when it cannot listen.
  void Start(uint16_t port = 0, const std::string& address = "127.0.0.1");
  // Closes the listener and every connection, ending calls in progress.
  void Stop();
  // The port listened on (after Start).
  uint16_t port() const;

  // Calls so far, oldest first; ClearCalls forgets them.
  std::vector<AppServerCall> calls() const;
  void ClearCalls();
  // Names of the classes the peers created (as they asked for them).
  std::vector<std::string> created() const;
  // Client descriptors currently logged in.
  size_t OpenSessions() const;
  // `observer` sees each call as it is recorded (on the connection's thread).
  void SetCallObserver(std::function<void(const AppServerCall&)> observer);

  // The next call of `method` (without case) answers `result` instead of
  // doing its work; its out arguments stay as they came.
  void FailNext(const std::string& method, Variant result);
  // The next call of `method` fails with the automation error `text`
  // (the peer receives DISP_E_EXCEPTION with that description).
  void FailNext(const std::string& method, const std::string& text);
  // The next call of `method` waits `ms` milliseconds before it runs.
  void DelayNext(const std::string& method, int ms);
  // The next call of `method` closes its connection without an answer.
  void DropNext(const std::string& method);

  // Turns the password text a client sends into the fixture's plain
  // password before comparison; the default keeps it as it is.
  void SetPasswordDecoder(std::function<std::string(const std::string&)> decoder);

  // The result variant of message `code` of the fixture's table for `method`
  // of the server session, with `params` put into its %s directives.
  Variant MessageResult(int32_t code, const std::string& method, const std::vector<std::string>& params = {}) const;
  const appserver::AppServerFixture& fixture() const;

 private:
  std::shared_ptr<appserver::DoubleState> state_;
  std::unique_ptr<appserver::DoubleListener> listener_;
};

}  // namespace orvex
