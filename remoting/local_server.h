// LocalAutomationServer: serves this process's automation classes (the
// ClassRegistry) to our other processes over the local channel.
//
// A peer creates a class as a peer over TCP does: only when the class is
// registered under HKEY_CLASSES_ROOT with the check value "Sockets" (what
// RegisterServerClasses writes for a creatable class) and this process has
// it and it is not hidden; otherwise the answer is the interpreter's "Object
// not available: {class GUID}".
//
// Run() serves on the calling thread's main loop (the apartment): the
// listening socket and every connection are watches of that loop, each
// connection reads and writes without blocking (LocalConnection), and every
// call runs on the loop, one at a time. While a member waits for a call back
// or for another server, the loop keeps serving the other connections.
// At most LocalChannelSettings::max_connections peers are served at once; the
// next one is answered with an error block and closed. When the process runs
// out of descriptors the server stops accepting for a moment instead of
// spinning, and goes on serving the connections it has.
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

#include "platform/main_loop.h"
#include "remoting/local_channel.h"
#include "remoting/local_connection.h"

namespace orvex {

inline constexpr std::chrono::seconds kIdleServerLimit{60};

struct LocalServerOptions {
  // The program whose socket this server listens on; empty: this process's
  // own program file.
  std::string program_path;
  // End Run() when the last object is released ("-EMBEDDING").
  bool end_with_last_object = false;
};

// The error block's text for a peer beyond the connection limit.
std::string TooManyConnectionsText(size_t limit);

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
  // Serves on this thread's main loop until Stop() or, for a server started
  // for automation, until its last object is released. Removes the socket
  // before returning.
  void Run();
  // Makes Run() return soon; callable from any thread or a signal handler.
  void Stop();

  const LocalServerFiles& files() const { return files_; }
  // Connections open now (for tests and logs).
  size_t ConnectionCount() const { return connections_.size(); }

 private:
  void OnListenReady();
  void Refuse(int fd);
  void PauseAccepting();
  bool Done();
  bool LastObjectGone();
  void Close();

  LocalServerOptions options_;
  LocalChannelSettings settings_;
  LocalServerFiles files_;
  MainLoop& loop_;
  std::unique_ptr<FileLock> instance_lock_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  MainLoop::Id listen_watch_ = 0;
  std::atomic<bool> stop_{false};
  bool idle_expired_ = false;
  bool served_objects_ = false;
  bool had_connection_ = false;
  std::map<int, std::shared_ptr<LocalConnection>> connections_;
};

}  // namespace orvex
