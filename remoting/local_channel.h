// The local automation channel: blocks of the socket message protocol between
// our own programs over one AF_UNIX stream socket per server program, in the
// user's runtime folder (mode 0700, owned by the user).
//
// Blocks travel as they are (header, then payload) through BlockChannel, with
// the channel's extensions switched on. Only a peer of this process's uid is
// served or used (SO_PEERCRED); anyone else is refused before a byte is read.
// The server side is LocalAutomationServer (local_server.h), the creating
// side CreateAutomationObject (local_client.h).
//
// Files of a server program in the runtime folder, named after the program
// file and a digest of its full path (so two programs of one name in
// different folders do not meet):
//
//   <name>-<digest>.sock   the socket
//   <name>-<digest>.lock   creators hold it while they start the server and
//                          wait for its socket, so two creators start it once
//   <name>-<digest>.pid    the running server holds it for its whole life
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace orvex {

// How long a creator waits for a server it started to open its socket.
inline constexpr std::chrono::seconds kServerStartTimeout{30};

// The limits of the local channel. Each is a setting of the process
// (LocalChannelSettings / SetLocalChannelSettings), so a program or a test
// may tighten or widen them; the defaults suit a loaded machine.
struct LocalChannelSettings {
  // A block must arrive whole within this time from its first byte.
  std::chrono::milliseconds block_deadline{30000};
  // An answer the peer does not take within this time drops the connection.
  std::chrono::milliseconds unread_answer_deadline{30000};
  // How long a server waits for the answer to a call back into a client,
  // counted only while the client owes it.
  std::chrono::milliseconds call_back_deadline{60000};
  // How long a client waits for a reply to an ordinary call; zero: without
  // limit, as the protocol's synchronous calls wait.
  std::chrono::milliseconds reply_timeout{0};
  // How long a creator waits for another creator's start lock.
  std::chrono::milliseconds start_lock_deadline{40000};
  // How long a creator waits for a server it started to open its socket.
  std::chrono::milliseconds server_start_deadline{kServerStartTimeout};
  // How long the creation call itself may take once connected.
  std::chrono::milliseconds create_deadline{60000};
  // Connections one server serves at once; the next one gets an error block.
  size_t max_connections = 256;
  // How long a server stops accepting when it has run out of descriptors.
  std::chrono::milliseconds accept_pause{200};
  // The largest block payload either side reads.
  uint32_t max_block_size = 64u * 1024 * 1024;
};

// The process's settings; safe from any thread.
LocalChannelSettings CurrentLocalChannelSettings();
void SetLocalChannelSettings(const LocalChannelSettings& settings);

struct LocalServerFiles {
  std::filesystem::path socket;
  std::filesystem::path start_lock;
  std::filesystem::path instance_lock;
};

// The user's runtime folder, made and checked by OpenRuntimeDir
// (platform/runtime_dir.h), whose errors it throws.
std::filesystem::path EnsureRuntimeDir();

// The files of the server program `program_path` (made absolute and
// canonical when it exists).
LocalServerFiles LocalServerFilesFor(const std::string& program_path);

// This process's own program file.
std::string OwnProgramPath();

// The uid of the process at the other end of a connected AF_UNIX socket;
// throws std::runtime_error when the kernel does not say.
uid_t PeerUid(int fd);

// Connects to `socket`; -1 when nobody listens there. Throws
// AutomationError kHrAccessDenied "Acceso denegado" when the listener runs
// under another uid.
int ConnectLocal(const std::filesystem::path& socket);

// Takes an exclusive flock on `path` (created 0600, close-on-exec) and
// releases it when destroyed.
class FileLock {
 public:
  // Waits for the lock.
  explicit FileLock(const std::filesystem::path& path);
  // Only tries; held() says whether it got it.
  FileLock(const std::filesystem::path& path, bool try_only);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace orvex
