// The server end of "Lib_SysInfo": listens on a TCP address, serves each
// connection on its own thread, and hands every request, with the caller's
// uid as the kernel reports it, to the handler registered for its service and
// operation.
//
// A connection carries one call: the server reads one frame, answers it
// (except a one-way request) and closes. A frame that is cut short, too
// large, late or not authentic closes the connection without an answer; a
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
  // Bounds the wait for a request and the sending of the response.
  std::chrono::milliseconds io_timeout{30000};
  // Connections served at once. At the limit the server stops accepting
  // for a moment: further callers wait in the listen queue until a call
  // ends, and are then served.
  size_t max_connections = 64;
  // Receives a Spanish line for each connection refused or ended early; may
  // be empty. Called from connection threads.
  std::function<void(const std::string&)> log;
};

// Options for the settings' listen address, port and key.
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

 private:
  struct Connection {
    SysInfoServer* server = nullptr;
    Socket socket;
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
  // The answer to one request; false in `answer_needed` for a one-way call.
  Message Dispatch(int fd, const std::string& bytes, bool& answer_needed);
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

  std::mutex mutex_;  // guards connections_, serving_ and stopping_
  std::list<std::unique_ptr<Connection>> connections_;
  // Connections whose call is still being served: what the limit counts.
  // Threads that are done with their socket but not yet joined do not count.
  size_t serving_ = 0;
  bool stopping_ = false;
};

}  // namespace orvex
