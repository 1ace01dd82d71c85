#include "sysinfo/protocol/sysinfo_client.h"

#include <optional>

namespace orvex {

namespace {

// Waits for the server to close after a one-way request; anything it sends
// instead is a protocol error.
void AwaitClose(Channel& channel) {
  std::string unexpected;
  try {
    if (channel.Receive(unexpected)) {
      throw MessageError("El servidor respondió a una operación sin respuesta.");
    }
  } catch (const ChannelError&) {
    // The request was delivered; how the server ends the connection after a
    // one-way call does not concern the caller.
  }
}

void CheckAnswer(const Message& answer, const Message& request) {
  if (answer.kind == MessageKind::kError) {
    throw SysInfoError(answer.error_class, answer.error_message);
  }
  if (answer.kind != MessageKind::kResponse || answer.service != request.service ||
      answer.name != request.name + std::string(kResponseSuffix)) {
    throw MessageError("Respuesta inesperada del Servicio de Información del Sistema.");
  }
}

}  // namespace

SysInfoClientOptions ClientOptionsFrom(const SysInfoSettings& settings) {
  SysInfoClientOptions options;
  const std::string& listen = settings.listen_address;
  options.host = listen == "0.0.0.0" || listen == "::" ? "127.0.0.1" : listen;
  options.port = settings.port;
  options.key = settings.cipher_key;
  return options;
}

std::optional<Message> ExchangeSysInfo(const SysInfoClientOptions& options,
                                       const Message& request, bool expect_answer) {
  std::string bytes = EncodeMessage(request);
  Socket socket = ConnectTcp(options.host, options.port, options.connect_timeout);
  Channel channel(socket.fd(), options.key, Direction::kToServer, options.io_timeout);
  channel.Send(bytes);
  if (!expect_answer) {
    AwaitClose(channel);
    return std::nullopt;
  }
  std::string answer;
  if (!channel.Receive(answer)) {
    throw ChannelError("El Servicio de Información del Sistema cerró la conexión sin responder.");
  }
  return DecodeMessage(answer);
}

std::vector<Value> CallSysInfo(const SysInfoClientOptions& options, std::string_view service,
                               std::string_view operation, std::vector<Value> in) {
  Message request = MakeRequest(service, operation, std::move(in));
  bool one_way = request.kind == MessageKind::kOneWayRequest;
  std::optional<Message> answer = ExchangeSysInfo(options, request, !one_way);
  if (one_way) return {};
  CheckAnswer(*answer, request);
  return ValuesOf(*answer);
}

}  // namespace orvex
