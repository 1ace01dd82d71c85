// LocalAutomationServer: serves this process's automation classes (the
// ClassRegistry) to our other processes over the local channel.
//
// A peer creates a class as a peer over TCP does: only when the class is
// registered under HKEY_CLASSES_ROOT with the check value "Sockets" (what
// RegisterServerClasses writes for a creatable class) and this process has
// it and it is not hidden; otherwise the answer is the interpreter's "Object
// not available: {class GUID}".
//
// One thread runs Run(); every call of every connection runs on it, one at a
// time, as in a single apartment. While a member calls back an object of its
// caller, the server reads that connection only (its requests may re-enter).
//
// Each connection owns the references it was handed (its object table); when
// the connection ends they are released. A server started for automation
// (end_with_last_object) ends when, after it served an object, the process's
// live-object count is back to zero and no connection holds an object; when
// it never served one, once its callers have all gone; and when no caller
// connects within kIdleServerLimit of its start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "remoting/local_channel.h"

namespace orvex {

inline constexpr std::chrono::seconds kIdleServerLimit{60};

struct LocalServerOptions {
  // The program whose socket this server listens on; empty: this process's
  // own program file.
  std::string program_path;
  // End Run() when the last object is released ("-EMBEDDING").
  bool end_with_last_object = false;
};

class LocalAutomationServer {
 public:
  explicit LocalAutomationServer(LocalServerOptions options);
  ~LocalAutomationServer();
  LocalAutomationServer(const LocalAutomationServer&) = delete;
  LocalAutomationServer& operator=(const LocalAutomationServer&) = delete;

  // Takes the program's instance lock and opens its socket. False when
  // another server of the same program already serves (nothing is opened);
  // throws std::runtime_error when the socket cannot be opened.
  bool Start();
  // Serves until Stop() or, for a server started for automation, until its
  // last object is released. Removes the socket before returning.
  void Run();
  // Makes Run() return soon; callable from any thread or a signal handler.
  void Stop();

  const LocalServerFiles& files() const { return files_; }
  // Connections open now (for tests and logs).
  size_t ConnectionCount() const { return connections_.size(); }

 private:
  class Connection;

  void Accept();
  // Reads and handles one block of `connection`; false when it ended.
  bool Serve(Connection& connection);
  bool LastObjectGone();
  // How long a server started for automation waits for its first caller.
  int IdleLimitMs() const;
  void Close();

  LocalServerOptions options_;
  LocalServerFiles files_;
  std::unique_ptr<FileLock> instance_lock_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  bool served_objects_ = false;
  bool had_connection_ = false;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace orvex
