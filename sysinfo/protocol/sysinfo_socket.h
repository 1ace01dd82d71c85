// TCP sockets with time-outs for the system-information channel. Every wait
// is bounded by a deadline, so a peer that stops sending can hold a thread
// only until the deadline passes. Descriptors are close-on-exec and writes
// never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex {

// A transport failure (refused connection, time-out, peer gone). what() is a
// Spanish text.
class ChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Close();

 private:
  int fd_ = -1;
};

// Connects to `host` (a numeric address or a name) and `port` within
// `timeout`. Throws ChannelError.
Socket ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// A socket listening on `address` (numeric, IPv4 or IPv6) and `port` (0 picks
// a free one). Throws ChannelError when the address is not one or cannot be
// bound.
Socket ListenTcp(const std::string& address, uint16_t port);
// The local port of a bound socket.
uint16_t LocalPort(int fd);

// Writes all of `data` before `deadline`. Throws ChannelError.
void WriteAll(int fd, std::string_view data, Clock::time_point deadline);

// Reads exactly `size` bytes into `out` before `deadline`. Returns false when
// the peer closed the connection before the first byte; throws ChannelError
// when it closed in the middle, on a time-out or on an error.
bool ReadExact(int fd, char* out, size_t size, Clock::time_point deadline);

// Reads what has arrived, at least one byte and at most `size`, into `out`
// before `deadline`. Returns 0 when the peer closed the connection; throws
// ChannelError on a time-out or an error.
size_t ReadSome(int fd, char* out, size_t size, Clock::time_point deadline);

}  // namespace orvex
