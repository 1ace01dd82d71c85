// The server end of "Lib_SysInfo": listens on a TCP address, serves each
// connection on its own thread, and hands every request, with the caller's
// uid as the kernel reports it, to the handler registered for its service and
// operation.
//
// A connection carries one call: the server reads one frame, answers it
// (except a one-way request) and closes. A frame that is cut short, too
// large, late or not authentic closes the connection without an answer, and
// so does a frame that would take the bytes being received by all
// connections over their budget. Each caller's uid holds a bounded number
// of connections at once; a connection beyond that is closed at once, so
// one user's idle connections never keep another user's call waiting. A
// message that breaks the declaration, an operation without a handler, a
// caller whose uid cannot be learnt (fail closed) and an exception thrown by
// a handler each get an error response. None of them disturbs other calls.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sys/types.h>

#include "sysinfo/protocol/sysinfo_channel.h"
#include "sysinfo/protocol/sysinfo_message.h"
#include "sysinfo/protocol/sysinfo_settings.h"

namespace orvex {

// What a handler learns about the call besides its parameters.
struct CallContext {
  uid_t caller_uid = 0;
  std::string service;
  std::string operation;
};

// Takes the in parameters (declared order and types) and returns "Result"
// followed by the out parameters; a one-way handler returns an empty vector.
// Throws to answer with an error response: a SysInfoError sends its class,
// any other std::exception the class "Exception", both with what().
using SysInfoHandler =
    std::function<std::vector<Value>(const CallContext&, const std::vector<Value>& in)>;

struct SysInfoServerOptions {
  std::string listen_address{kDefaultListenAddress};
  uint16_t port = kDefaultSysInfoPort;  // 0: any free port, see SysInfoServer::port()
  CipherKey key{};
  // The whole request must have arrived this long after the connection was
  // accepted; a connection that is still silent or sending then is closed.
  std::chrono::milliseconds request_timeout{kDefaultRequestTimeoutSeconds * 1000};
  // Bounds the sending of the response.
  std::chrono::milliseconds io_timeout{30000};
  // Connections one uid holds at once (callers whose uid the kernel does not
  // tell share one count).
  size_t max_connections_per_user = kDefaultMaxConnectionsPerUser;
  // The largest request message accepted; responses keep kMaxMessageSize.
  size_t max_request_size = kDefaultMaxRequestKB * 1024;
  // Bytes of requests being received by all connections together.
  size_t bytes_in_flight = kDefaultBytesInFlightMB * 1024 * 1024;
  // Connections served at once. At the limit the server stops accepting
  // for a moment: further callers wait in the listen queue until a call
  // ends, and are then served.
  size_t max_connections = 128;
  // Receives a Spanish line for each connection refused or ended early; may
  // be empty. Called from connection threads.
  std::function<void(const std::string&)> log;
};

// Options for the settings' listen address, port, key and connection limits.
SysInfoServerOptions ServerOptionsFrom(const SysInfoSettings& settings);

class SysInfoServer {
 public:
  explicit SysInfoServer(SysInfoServerOptions options);
  // Stops the server.
  ~SysInfoServer();
  SysInfoServer(const SysInfoServer&) = delete;
  SysInfoServer& operator=(const SysInfoServer&) = delete;

  // Registers the handler of `operation` of `service`, replacing an earlier
  // one. Throws MessageError for an operation the declaration does not know.
  // May be called while the server runs; calls already dispatched keep the
  // handler they found.
  void Handle(std::string_view service, std::string_view operation, SysInfoHandler handler);

  // Binds, listens and starts accepting. Throws ChannelError when the address
  // cannot be bound. Does nothing when already running.
  void Start();
  // Stops accepting, ends the connections in progress (their threads finish
  // their handler, if one is running, and are joined) and closes the port.
  // The server may be started again. Not to be called from a handler, whose
  // own thread Stop would wait for.
  void Stop();

  bool running() const { return running_; }
  // The bound port (the one picked when the options said 0); 0 when stopped.
  uint16_t port() const { return bound_port_; }
  // Connections being served now (accepted, not yet closed).
  size_t serving();
  // Bytes of requests being received now, by all connections.
  size_t bytes_in_flight() const { return budget_.used(); }

 private:
  struct Connection {
    SysInfoServer* server = nullptr;
    Socket socket;
    Clock::time_point accepted;
    pthread_t thread{};
    // Set when the thread is done with the socket; the thread may still be
    // running its last instructions until it is joined.
    std::atomic<bool> done{false};
  };

  static void* ConnectionMain(void* connection);

  void AcceptLoop();
  // Whether max_connections calls are being served.
  bool AtLimit();
  void Admit(Socket socket);
  // Joins the threads that have already exited; never waits for one.
  void ReapFinished();
  void Serve(Connection& connection);
  // Receives, dispatches and answers the call of a connection.
  void Exchange(Connection& connection, std::optional<uid_t> uid);
  // Counts a connection of `uid` (nullopt: unknown); false, counting
  // nothing, when that uid already holds its limit.
  bool EnterUser(std::optional<uid_t> uid);
  void LeaveUser(std::optional<uid_t> uid);
  // Ends the connection: closes it and frees its place.
  void Finish(Connection& connection);
  // The answer to one request; false in `answer_needed` for a one-way call.
  Message Dispatch(std::optional<uid_t> uid, const std::string& bytes, bool& answer_needed);
  void Log(const std::string& line) const;

  // The handler of an operation, or an empty function.
  SysInfoHandler FindHandler(const std::string& service, const std::string& operation);

  SysInfoServerOptions options_;
  std::mutex handlers_mutex_;
  std::map<std::pair<std::string, std::string>, SysInfoHandler> handlers_;
  Socket listener_;
  int wake_fd_ = -1;   // eventfd that ends the accept loop
  int freed_fd_ = -1;  // eventfd: a call ended while the server was at its limit
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  uint16_t bound_port_ = 0;

  ByteBudget budget_;

  // Connections of one uid, and whether reaching its limit was logged.
  struct UserCount {
    size_t connections = 0;
    bool logged = false;
  };

  std::mutex mutex_;  // guards connections_, per_user_, serving_ and stopping_
  std::list<std::unique_ptr<Connection>> connections_;
  // Connections whose call is still being served: what the limit counts.
  // Threads that are done with their socket but not yet joined do not count.
  size_t serving_ = 0;
  // Keyed by uid; callers of unknown uid under kUnknownCaller.
  std::map<int64_t, UserCount> per_user_;
  bool stopping_ = false;
};

}  // namespace orvex
