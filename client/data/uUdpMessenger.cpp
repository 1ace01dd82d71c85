#include "client/data/uUdpMessenger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/data/uUDPSender.h"
#include "client/data/udp_message_text.h"
#include "common/uOvApplication.h"

namespace orvex {
namespace {

[[noreturn]] void ListenFailed(uint16_t port, const std::string& detail) {
  throw EUdpMessenger("No se pudo escuchar en el puerto UDP " + std::to_string(port) + " (" +
                      detail + ") (UDP001)");
}

}  // namespace

TUdpMessenger::TUdpMessenger(UdpMessengerSettings settings, MainLoop& loop)
    : settings_(std::move(settings)),
      loop_(loop),
      terminal_name_(TOvApplication::GetTerminalName()) {}

TUdpMessenger::~TUdpMessenger() { StopListening(); }

void TUdpMessenger::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    Listen();
  } else {
    StopListening();
  }
}

void TUdpMessenger::SetPort(uint16_t port) {
  bool was_active = Active();
  StopListening();
  settings_.port = port;
  if (was_active) Listen();
}

void TUdpMessenger::Listen() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  if (::inet_pton(AF_INET, settings_.listen_address.c_str(), &address.sin_addr) != 1) {
    ListenFailed(settings_.port, "dirección no válida: " + settings_.listen_address);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ListenFailed(settings_.port, std::strerror(errno));
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    ListenFailed(settings_.port, std::strerror(error));
  }
  socket_ = fd;
  listening_port_ = ntohs(address.sin_port);
  buffer_.resize(kMaxUdpMessageText);
  watch_ = loop_.Watch(socket_, MainLoop::kReadable, [this](uint32_t) { OnReadable(); });
}

void TUdpMessenger::StopListening() {
  if (!Active()) return;
  loop_.Unwatch(watch_);
  ::close(socket_);
  socket_ = -1;
  listening_port_ = 0;
}

// One datagram per call, so that other work of the loop goes on between
// datagrams. MSG_TRUNC makes recv tell the datagram's real size, so a larger
// one is dropped whole instead of being read cut short.
void TUdpMessenger::OnReadable() {
  ssize_t size = ::recv(socket_, buffer_.data(), buffer_.size(), MSG_TRUNC);
  if (size < 0 || static_cast<size_t>(size) > buffer_.size()) return;
  TUdpMessage message;
  try {
    message = ReadUdpMessageText(std::string_view(buffer_.data(), static_cast<size_t>(size)));
  } catch (const EUdpMessageText&) {
    return;
  }
  // A copy: the handler may replace itself or destroy this messenger.
  MessageHandler handler = handler_;
  if (!handler) return;
  try {
    handler(message);
  } catch (const std::exception&) {
    // As with a bad datagram: one notification lost, the listener goes on.
  }
}

TUdpMessage TUdpMessenger::MessageFor(const std::string& hl_number, int32_t code,
                                      const std::string& text) const {
  TUdpMessage message;
  message.MessageOwner = terminal_name_;
  message.Message = code;
  message.MessageText = text;
  message.HLNumber = hl_number;
  return message;
}

// `terminal_name` null: a broadcast.
void TUdpMessenger::Send(const TUdpMessage& message, const std::string* terminal_name) const {
  std::string datagram = WriteUdpMessageText(message);
  // No receiver reads more than this; sending it would only load the network.
  if (datagram.size() > kMaxUdpMessageText) return;
  TUDPSender sender(settings_.broadcast_address, settings_.port);
  if (terminal_name) {
    sender.SendTo(*terminal_name, datagram);
  } else {
    sender.Broadcast(datagram);
  }
}

void TUdpMessenger::BroadcastCode(const std::string& hl_number, int32_t code) const {
  Send(MessageFor(hl_number, code, ""), nullptr);
}

void TUdpMessenger::BroadcastText(const std::string& hl_number, const std::string& text) const {
  Send(MessageFor(hl_number, 0, text), nullptr);
}

void TUdpMessenger::SendCode(const std::string& hl_number, const std::string& terminal_name,
                             int32_t code) const {
  Send(MessageFor(hl_number, code, ""), &terminal_name);
}

void TUdpMessenger::SendText(const std::string& hl_number, const std::string& terminal_name,
                             const std::string& text) const {
  Send(MessageFor(hl_number, 0, text), &terminal_name);
}

}  // namespace orvex
