// The TCP side of the application-server double: a listening socket and one
// thread per accepted connection, each serving blocks with an interpreter
// whose peers may create only the fixture's classes.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/appserver/double_state.h"

namespace orvex::appserver {

class DoubleListener {
 public:
  // Listens on `address`:`port`. Throws ChannelError.
  DoubleListener(std::shared_ptr<DoubleState> state, const std::string& address, uint16_t port);
  // Stop().
  ~DoubleListener();
  DoubleListener(const DoubleListener&) = delete;
  DoubleListener& operator=(const DoubleListener&) = delete;

  uint16_t port() const { return port_; }
  // Closes the listener and every connection and waits for their threads.
  void Stop();

 private:
  struct Connection;

  void AcceptLoop();
  void Serve(Connection& connection);
  void ReapFinished();

  std::shared_ptr<DoubleState> state_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // Stop() writes to wake the accept loop
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;  // connections_, stopped_
  std::list<std::unique_ptr<Connection>> connections_;
  int next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace orvex::appserver
