// TUdpMessenger: notifications between the workstations of an installation,
// one TUdpMessage per UDP datagram (text form: udp_message_text.h).
//
// Receiving: while active, the messenger's socket is watched on the main
// loop it was made with, so the message handler always runs on that loop's
// thread, between its other work, and may use that thread's objects. A
// datagram that is larger than kMaxUdpMessageText or is not a TUdpMessage is
// dropped without calling the handler; so is anything the handler raises.
//
// Sending: each message goes through a socket of its own (TUDPSender), with
// MessageOwner = this workstation's terminal name and HLNumber = the given
// key. Any failure is swallowed: the caller is not told.
//
// Thread rule: everything runs on the loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/main_loop.h"

namespace orvex {

// One notification: who sent it, a code (0 when a text is sent instead),
// a text (empty when a code is sent) and the installation key it is for.
struct TUdpMessage {
  std::string MessageOwner;
  int32_t Message = 0;
  std::string MessageText;
  std::string HLNumber;

  bool operator==(const TUdpMessage&) const = default;
};

inline constexpr uint16_t kDefaultUdpMessengerPort = 2007;
inline constexpr const char* kDefaultUdpBroadcastAddress = "192.168.255.255";
// Any local address: a socket bound to one address does not see broadcasts.
inline constexpr const char* kDefaultUdpListenAddress = "0.0.0.0";

// Where the messenger listens and sends. The port is the same on both sides.
struct UdpMessengerSettings {
  uint16_t port = kDefaultUdpMessengerPort;                     // 0 listens on any free port
  std::string broadcast_address = kDefaultUdpBroadcastAddress;  // numeric IPv4
  std::string listen_address = kDefaultUdpListenAddress;        // numeric IPv4
};

// Listening could not start; what() says why, in Spanish.
class EUdpMessenger : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TUdpMessenger {
 public:
  using MessageHandler = std::function<void(const TUdpMessage&)>;

  // An inactive messenger with `settings`, whose watch will live on `loop`
  // (which must outlive it). Computes the terminal name once.
  explicit TUdpMessenger(UdpMessengerSettings settings = {}, MainLoop& loop = ThisThreadLoop());
  // Stops listening.
  ~TUdpMessenger();
  TUdpMessenger(const TUdpMessenger&) = delete;
  TUdpMessenger& operator=(const TUdpMessenger&) = delete;

  bool Active() const { return socket_ >= 0; }
  // Starts or stops listening. Throws EUdpMessenger when the socket cannot
  // be bound (the messenger stays inactive).
  void SetActive(bool active);

  uint16_t Port() const { return settings_.port; }
  // Sets the port; when listening, stops and listens again on the new one
  // (throwing as SetActive does).
  void SetPort(uint16_t port);
  // The port the socket is bound to while active (the one the system chose
  // when Port() is 0); 0 when inactive.
  uint16_t ListeningPort() const { return listening_port_; }

  // Called for every message received; an empty handler drops them.
  void SetMessageHandler(MessageHandler handler) { handler_ = std::move(handler); }

  // This workstation's terminal name (TOvApplication::GetTerminalName).
  const std::string& TerminalName() const { return terminal_name_; }

  // Broadcasts Message = `code` for the installation `hl_number`.
  void BroadcastCode(const std::string& hl_number, int32_t code) const;
  // Broadcasts Message = 0 and MessageText = `text`.
  void BroadcastText(const std::string& hl_number, const std::string& text) const;
  // Sends Message = `code` to the workstation `terminal_name`.
  void SendCode(const std::string& hl_number, const std::string& terminal_name, int32_t code) const;
  // Sends Message = 0 and MessageText = `text` to `terminal_name`.
  void SendText(const std::string& hl_number, const std::string& terminal_name,
                const std::string& text) const;

 private:
  void Listen();
  void StopListening();
  void OnReadable();
  TUdpMessage MessageFor(const std::string& hl_number, int32_t code, const std::string& text) const;
  void Send(const TUdpMessage& message, const std::string* terminal_name) const;

  UdpMessengerSettings settings_;
  MainLoop& loop_;
  std::string terminal_name_;
  MessageHandler handler_;
  int socket_ = -1;
  MainLoop::Id watch_ = 0;
  uint16_t listening_port_ = 0;
  std::vector<char> buffer_;
};

}  // namespace orvex
