#include "sysinfo/protocol/sysinfo_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sysinfo/protocol/sysinfo_settings.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const CipherKey kKey = *ParseCipherKey("7C3E9A0B52F4D16E8A0C3B97E5D21F4A");
const CipherKey kOtherKey = *ParseCipherKey("00112233445566778899AABBCCDDEEFF");
const FrameNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::string kMessage = "OVSI mensaje de prueba";

std::string BodyOf(const std::string& frame) { return frame.substr(kFrameHeaderSize); }

std::string OpenError(const CipherKey& key, Direction direction, uint64_t sequence,
                      const std::string& body) {
  try {
    OpenFrame(key, direction, sequence, body);
  } catch (const ChannelError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(SysInfoChannel, FrameLayout) {
  std::string frame = SealFrame(kKey, Direction::kToServer, 0, kNonce, kMessage);
  // 4-byte length, 12-byte nonce, ciphertext as long as the message, 16-byte tag.
  ASSERT_EQ(frame.size(), 4 + 12 + kMessage.size() + 16);
  uint32_t length = 12 + kMessage.size() + 16;
  EXPECT_EQ(frame.substr(0, 4), std::string({static_cast<char>(length), 0, 0, 0}));
  EXPECT_EQ(frame.substr(4, 12), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C"s);
  EXPECT_EQ(frame.find("mensaje"), std::string::npos);
  EXPECT_EQ(OpenFrame(kKey, Direction::kToServer, 0, BodyOf(frame)), kMessage);
}

TEST(SysInfoChannel, FreshNonceForEveryFrame) {
  std::string a = SealFrame(kKey, Direction::kToServer, 0, kMessage);
  std::string b = SealFrame(kKey, Direction::kToServer, 0, kMessage);
  EXPECT_NE(a.substr(4, 12), b.substr(4, 12));
  EXPECT_EQ(OpenFrame(kKey, Direction::kToServer, 0, BodyOf(b)), kMessage);
}

TEST(SysInfoChannel, RefusesWhatWasNotSealedSo) {
  const std::string body = BodyOf(SealFrame(kKey, Direction::kToServer, 0, kNonce, kMessage));
  const std::string refused = "Trama no auténtica: se cierra la conexión.";
  struct Case {
    const char* name;
    CipherKey key;
    Direction direction;
    uint64_t sequence;
    size_t flip;  // byte of the body to change, or npos
  };
  const Case cases[] = {
      {"tampered nonce", kKey, Direction::kToServer, 0, 0},
      {"tampered ciphertext", kKey, Direction::kToServer, 0, 12 + 3},
      {"tampered tag", kKey, Direction::kToServer, 0, body.size() - 1},
      {"wrong key", kOtherKey, Direction::kToServer, 0, std::string::npos},
      {"reflected to the client", kKey, Direction::kToClient, 0, std::string::npos},
      {"replayed as the next frame", kKey, Direction::kToServer, 1, std::string::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = body;
    if (c.flip != std::string::npos) changed[c.flip] ^= 0x01;
    EXPECT_EQ(OpenError(c.key, c.direction, c.sequence, changed), refused);
  }
  EXPECT_EQ(OpenError(kKey, Direction::kToServer, 0, body.substr(0, 27)),
            "Trama de tamaño no válido: se cierra la conexión.");
}

// Both ends of a local stream, closed at the end.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(fd[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    close(fd[0]);
    fd[0] = -1;
  }
};

std::string ReceiveError(Pair& pair, std::chrono::milliseconds timeout = 5000ms) {
  Channel server(pair.fd[1], kKey, Direction::kToClient, timeout);
  std::string message;
  try {
    return server.Receive(message) ? "received: " + message : "closed";
  } catch (const ChannelError& e) {
    return e.what();
  }
}

TEST(SysInfoChannel, FramesInSequenceAndReplayRefused) {
  Pair pair;
  Channel client(pair.fd[0], kKey, Direction::kToServer, 5000ms);
  Channel server(pair.fd[1], kKey, Direction::kToClient, 5000ms);
  client.Send("uno");
  client.Send("dos");
  std::string got;
  ASSERT_TRUE(server.Receive(got));
  EXPECT_EQ(got, "uno");
  ASSERT_TRUE(server.Receive(got));
  EXPECT_EQ(got, "dos");
  server.Send("respuesta");
  ASSERT_TRUE(client.Receive(got));
  EXPECT_EQ(got, "respuesta");
  // The first frame again, byte for byte, is refused on the same connection.
  pair.Write(SealFrame(kKey, Direction::kToServer, 0, "uno"));
  EXPECT_THROW(server.Receive(got), ChannelError);
}

TEST(SysInfoChannel, ReceiveRefusesBrokenStreams) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    std::string outcome;
  };
  const std::string whole = SealFrame(kKey, Direction::kToServer, 0, kMessage);
  const Case cases[] = {
      {"nothing, then closed", "", true, "closed"},
      {"whole frame", whole, true, "received: " + kMessage},
      {"half a frame, then closed", whole.substr(0, whole.size() / 2), true,
       "La conexión se cerró antes de completar el mensaje."},
      {"half a frame, then silence", whole.substr(0, whole.size() / 2), false,
       "Se agotó el tiempo de espera de la comunicación con el Servicio de Información del "
       "Sistema."},
      {"length over the bound", "\xFF\xFF\xFF\xFF"s + std::string(64, 'x'), false,
       "Trama de tamaño no válido: se cierra la conexión."},
      {"length under the minimum", "\x1B\x00\x00\x00"s + std::string(27, 'x'), false,
       "Trama de tamaño no válido: se cierra la conexión."},
      {"garbage of a plausible length", "\x40\x00\x00\x00"s + std::string(64, 'g'), false,
       "Trama no auténtica: se cierra la conexión."},
      {"frame sealed with another key", SealFrame(kOtherKey, Direction::kToServer, 0, kMessage),
       false, "Trama no auténtica: se cierra la conexión."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    if (!c.bytes.empty()) pair.Write(c.bytes);
    if (c.close_after) pair.CloseWriter();
    EXPECT_EQ(ReceiveError(pair, 200ms), c.outcome);
  }
}

}  // namespace
}  // namespace orvex
