// The socket connection to an application server: TSocketConnection (on its
// base TStreamedConnection) carries the blocks of the socket message protocol
// over a TCP TSocketTransport, and hands out the server's object ("AppServer")
// as a proxy whose calls by name become request and reply blocks.
//
// Two modes:
//  - synchronous (SupportCallbacks false, what TComponentConnectionDV uses):
//    every request is sent and its reply read on the caller's thread, one
//    request at a time; the server cannot call objects of ours.
//  - callbacks (SupportCallbacks true): a TTransportThread owns the socket.
//    The caller posts each block to it and, while it waits for the reply,
//    answers the server's requests to the caller's own objects on its own
//    thread. Thread and caller talk only through message queues: the
//    thread's (kTransportSend, kSwapTransport, kWakeThread) and the
//    connection's "window" (kBlockReceived, kTransportError, kBlockSent).
//
// A connection that drops (a failed read or write, a bad header, a reply
// that never comes) is closed at once: its proxies are marked dead, so their
// later calls fail with "El objeto remoto ya no está disponible: se perdió la
// conexión (objeto %d)" and their release sends nothing, and Connected reads
// false until the next connect.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "remoting/DataBlock.h"
#include "remoting/DataBlockInterpreter.h"
#include "remoting/block_stream.h"
#include "platform/data/variant.h"

namespace orvex {

inline constexpr const char* kNoAddressSpecified = "No address specified";
inline constexpr const char* kExpectedReturnValueNotReceived = "Expected return value not received";
// The connection is not open (a call after a disconnect or a drop).
inline constexpr const char* kConnectionNotOpen = "La conexión con el servidor de aplicaciones no está abierta";

// Messages between a connection and its transport thread, numbered as the
// platform numbers them (WM_USER = 1024).
constexpr uint32_t kWakeThread = 1024;       // to the thread: look at the terminate flag
constexpr uint32_t kTransportSend = 1025;    // to the thread: send block; wparam 1 = a reply is awaited
constexpr uint32_t kBlockReceived = 1026;    // to the connection: a block arrived
constexpr uint32_t kTransportError = 1027;   // to the connection: the thread failed (error)
constexpr uint32_t kBlockSent = 1028;        // to the connection: the block was sent
constexpr uint32_t kSwapTransport = 1029;    // to the thread: use the transport in the message

// Changes blocks on their way to and from the wire (an optional object
// created from InterceptGUID; none is configured in this system).
class IDataIntercept {
 public:
  virtual ~IDataIntercept() = default;
  virtual void DecodeIncoming(TDataBlock& block) = 0;
  virtual void EncodeOutgoing(TDataBlock& block) = 0;
};

// Moves whole blocks between this side and the peer.
class ITransport {
 public:
  virtual ~ITransport() = default;
  // A descriptor that becomes readable when the peer sent data or closed.
  virtual int GetReadEvent() = 0;
  virtual bool GetConnected() const = 0;
  // True opens the connection, false closes it. Throws ESocketConnectionError.
  virtual void SetConnected(bool value) = 0;
  // The next block. With `wait_for_input` waits for it (up to the transport's
  // reply time-out), otherwise only looks; nullopt when none came. Throws
  // ESocketConnectionError "Error reading from socket" when the read fails or
  // the peer closed, EDataBlockError "Invalid data packet" for a bad header.
  virtual std::optional<TDataBlock> ReceiveBlock(bool wait_for_input, int32_t context) = 0;
  // Sends the whole block; returns the context for ReceiveBlock (always 0).
  virtual int32_t SendBlock(TDataBlock& block) = 0;
};

// A blocking TCP client socket speaking blocks.
class TSocketTransport : public ITransport {
 public:
  TSocketTransport() = default;
  ~TSocketTransport() override;
  TSocketTransport(const TSocketTransport&) = delete;
  TSocketTransport& operator=(const TSocketTransport&) = delete;

  std::string Host;
  std::string Address;  // preferred over Host
  int Port = 211;
  std::string InterceptGUID;
  // Milliseconds ReceiveBlock waits for a block when asked to wait; 0 or
  // less waits without limit.
  int ReplyTimeout = 0;
  BlockStreamLimits Limits;

  // The socket itself: readable on data and on close.
  int GetReadEvent() override;
  bool GetConnected() const override { return fd_ >= 0; }
  // Opening needs Address or Host (ESocketConnectionError "No address
  // specified"); a connect that fails throws ESocketConnectionError "No fue
  // posible conectar con <machine>:<port> (<system text>)".
  void SetConnected(bool value) override;
  std::optional<TDataBlock> ReceiveBlock(bool wait_for_input, int32_t context) override;
  int32_t SendBlock(TDataBlock& block) override;

 private:
  IDataIntercept* Interceptor();

  int fd_ = -1;
  bool intercept_tried_ = false;
  DispatchPtr intercept_object_;
  IDataIntercept* intercept_ = nullptr;
};

// One message of the connection's and the thread's queues. A block or a
// transport in a message belongs to its receiver.
struct TransportMessage {
  uint32_t message = 0;
  int32_t wparam = 0;
  std::optional<TDataBlock> block;
  std::exception_ptr error;
  std::unique_ptr<ITransport> transport;
};

// A queue of messages with a waiting receiver: the connection's hidden
// window, and the thread's message queue (whose descriptor wakes a poll).
class TMessageQueue {
 public:
  TMessageQueue();
  ~TMessageQueue();
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  void Post(TransportMessage message);
  // The first queued message of one of `accepted`, waiting up to
  // `timeout_ms` (0 or less: without limit); others stay queued. nullopt on
  // time-out, or once MarkEnded was called and no accepted message is left.
  std::optional<TransportMessage> Take(std::initializer_list<uint32_t> accepted, int timeout_ms);
  // The first queued message of any kind, without waiting.
  std::optional<TransportMessage> TakeAny();
  // The sender is gone: waits end instead of blocking.
  void MarkEnded();
  bool Ended() const;
  // Forgets every message and the end mark.
  void Reset();
  // Readable while messages are queued.
  int WakeDescriptor() const { return wake_fd_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<TransportMessage> messages_;
  bool ended_ = false;
  int wake_fd_ = -1;
};

// How long stopping waits for a transport thread to end.
inline constexpr int kTransportStopTimeoutMs = 180000;

// The worker that owns a transport in callbacks mode. It opens the
// transport, then waits for the read event or a thread message without time
// limit: blocks that arrive are posted to the connection's window as
// kBlockReceived; kTransportSend sends a block (and posts kBlockSent when no
// reply is awaited; an awaited reply comes through the read event like any
// other block); kSwapTransport replaces the transport. A failure is posted
// as kTransportError (a connection error also closes the transport, which
// ends the loop). On exit the transport is closed and released, and, unless
// the connection unhooked it, the window is marked ended.
//
// Made with new (it is held by a unique_ptr): a thread that Stop gave up
// waiting for frees itself when it ends.
class TTransportThread {
 public:
  TTransportThread(std::unique_ptr<ITransport> transport, std::shared_ptr<TMessageQueue> window);
  // Terminates and joins, without a time limit.
  ~TTransportThread();
  TTransportThread(const TTransportThread&) = delete;
  TTransportThread& operator=(const TTransportThread&) = delete;

  // Waits until the thread has opened the transport and can take messages;
  // rethrows the error when it could not open it.
  void WaitStarted();
  void PostThreadMessage(TransportMessage message);
  // The connection no longer wants to hear of the thread's end.
  void Unhook() { hooked_ = false; }
  void Terminate();
  // Terminates and wakes the thread, and waits up to `limit_ms` (0 or less:
  // without limit) for it to end. True when it ended. False when it is
  // still inside a block (the transport's I/O time-out bounds that): it is
  // then left running, and the caller must release() the object, which the
  // thread deletes when it ends.
  bool Stop(int limit_ms);
  bool HoldsTransport() const { return holds_transport_; }

 private:
  enum RunState : int { kRunning, kEnded, kOrphaned };

  void Execute();
  // The thread's last step: tells Stop it ended, or frees an orphaned self.
  void Finish();
  void Loop();
  void HandleThreadMessage(TransportMessage& message);

  std::unique_ptr<ITransport> transport_;
  std::shared_ptr<TMessageQueue> window_;
  TMessageQueue queue_;
  std::binary_semaphore started_{0};
  std::exception_ptr start_error_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> hooked_{true};
  std::atomic<bool> holds_transport_{true};
  std::mutex end_mutex_;  // the hand-over between Stop and the thread's end
  RunState state_ = kRunning;
  std::binary_semaphore ended_{0};
  std::thread thread_;
};

// The connection that carries blocks over a transport made by its subclass,
// creates the server's object on connect and sends the interpreter's
// requests. Used on one thread at a time (the one that connects it).
class TStreamedConnection : public ISendDataBlock {
 public:
  TStreamedConnection();
  // Disconnects (errors ignored) and destroys the interpreter, which marks
  // every proxy it made dead.
  ~TStreamedConnection() override;
  TStreamedConnection(const TStreamedConnection&) = delete;
  TStreamedConnection& operator=(const TStreamedConnection&) = delete;

  // The component's name, used in the messages.
  std::string Name = "SocketConnection";
  std::string ServerName;  // ProgID
  std::string ServerGUID;  // class GUID in braces; preferred over ServerName
  // Milliseconds to wait for a reply; 0 or less waits without limit (the
  // default). A wait that ends without the reply drops the connection with
  // "Expected return value not received".
  int ReplyTimeout = 0;
  // Milliseconds a disconnect waits for the transport thread to end (a
  // thread still inside a block is then left to end by itself).
  int TransportStopTimeout = kTransportStopTimeoutMs;

  bool SupportCallbacks() const { return support_callbacks_; }
  // Changing it disconnects.
  void SetSupportCallbacks(bool value);

  // True while the server's object is held and the transport is up.
  bool Connected();
  // True: starts the transport and creates the server's object ("Cannot
  // connect, %s must contain a valid ServerName or ServerGUID" before any
  // socket is opened when both are empty); a failure stops the transport and
  // is thrown again. False: releases the object and stops the transport.
  void SetConnected(bool value);
  // The server's object; null while disconnected.
  DispatchPtr AppServer();

  // The interpreter of this connection, created on first use.
  TDataBlockInterpreter& Interpreter();

  // ISendDataBlock. Synchronous: sends and reads the reply on this thread,
  // answering the server's requests that come first (refused in this mode).
  // Callbacks: posts the block to the thread and waits on the window,
  // answering the server's requests to our objects meanwhile; without a
  // thread nothing is sent. An error reply is raised as the server's message.
  std::optional<TDataBlock> SendRequest(TDataBlock& block, bool wait_for_result) override;

 protected:
  virtual std::unique_ptr<ITransport> CreateTransport() = 0;
  virtual void DoConnect();
  virtual void DoDisconnect();
  // The name the server's object is created by.
  std::string ServerIdentity() const;

 private:
  void StartTransport();
  void StopTransport();
  // The transport failed: close everything, kill the proxies.
  void Drop();
  // Notices a transport thread that ended by itself.
  void CheckThreadEnded();
  std::optional<TDataBlock> SendSynchronous(TDataBlock& block, bool wait_for_result);
  std::optional<TDataBlock> SendThroughThread(TDataBlock& block, bool wait_for_result);
  std::optional<TDataBlock> HandleReply(TDataBlock reply);
  // Throws an error the thread posted, dropping the connection first when
  // the stream broke.
  [[noreturn]] void RaiseThreadError(std::exception_ptr error);

  bool support_callbacks_ = true;
  std::unique_ptr<TDataBlockInterpreter> interpreter_;
  std::unique_ptr<ITransport> transport_;          // synchronous mode
  std::unique_ptr<TTransportThread> thread_;       // callbacks mode
  std::shared_ptr<TMessageQueue> window_;          // callbacks mode, created on first use
  DispatchPtr app_server_;
};

// Picks the machine of a server (never set by the programs of this system).
class IObjectBroker {
 public:
  virtual ~IObjectBroker() = default;
  virtual std::string GetComputerForGUID(const std::string& guid) = 0;
  virtual std::string GetComputerForProgID(const std::string& prog_id) = 0;
  // A port for `computer`, or 0 for none.
  virtual int GetPortForComputer(const std::string& computer) = 0;
  virtual void SetConnectStatus(const std::string& computer, bool success) = 0;
};

// A streamed connection over TCP to a socket server.
class TSocketConnection : public TStreamedConnection {
 public:
  TSocketConnection() = default;
  ~TSocketConnection() override;

  const std::string& Address() const { return address_; }
  const std::string& Host() const { return host_; }
  // A non-empty value clears the other one.
  void SetAddress(const std::string& value);
  void SetHost(const std::string& value);
  int Port = 211;

  const std::string& InterceptGUID() const { return intercept_guid_; }
  const std::string& InterceptName() const { return intercept_name_; }
  // Each looks the other up among the registered classes and disconnects.
  void SetInterceptGUID(const std::string& value);
  void SetInterceptName(const std::string& value);

  // Not owned; null for none.
  IObjectBroker* ObjectBroker = nullptr;

 protected:
  // ESocketConnectionError "No address specified" without Address and Host.
  std::unique_ptr<ITransport> CreateTransport() override;
  // With an ObjectBroker, tries the machines it names until one connects.
  void DoConnect() override;

 private:
  std::string address_;
  std::string host_;
  std::string intercept_guid_;
  std::string intercept_name_;
};

}  // namespace orvex
