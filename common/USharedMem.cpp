#include "common/USharedMem.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/runtime_dir.h"

namespace orvex {
namespace {

// Whoever decides whether a block exists and takes it, or finds itself its
// last holder and removes its file, holds this lock meanwhile. flock cannot
// turn an exclusive lock into a shared one atomically, so without it a
// second starter could find a block new in that gap, as could one that
// opened a file just being removed.
constexpr const char* kGuardFile = "markers.guard";
constexpr const char* kEncodedPrefix = "marker-";
constexpr const char* kDigestPrefix = "marker=";
constexpr char kHex[] = "0123456789ABCDEF";
// The session's namespace, which a name without a namespace also means.
constexpr std::string_view kSessionNamespace = "Local\\";

std::string CreationError(int number, const std::string& message) {
  return "No se pudo manejar la creación del archivo de mapeo (Error: " + std::to_string(number) +
         " - " + message + ")";
}

[[noreturn]] void CreationFailure(int number) {
  throw ESharedMemory(CreationError(number, std::strerror(number)));
}

bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string HexSha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    CreationFailure(ENOMEM);
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The guard lock, waited for; an invalid descriptor (errno set) when it
// cannot be had.
UniqueFd TakeGuard(int folder) {
  UniqueFd guard(openat(folder, kGuardFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (guard.valid() && FlockRetrying(guard.get(), LOCK_EX) != 0) {
    int error = errno;
    guard.reset();
    errno = error;
  }
  return guard;
}

UniqueFd OpenBlocksFolder() {
  try {
    return OpenRuntimeDir().fd;
  } catch (const RuntimeDirError& e) {
    throw ESharedMemory(CreationError(e.code(), e.what()));
  } catch (const std::system_error& e) {
    throw ESharedMemory(CreationError(e.code().value(), e.what()));
  }
}

}  // namespace

std::string MarkerFileName(const std::string& block_name) {
  std::string name = block_name;
  if (name.starts_with(kSessionNamespace)) name.erase(0, kSessionNamespace.size());
  std::string encoded = kEncodedPrefix;
  for (unsigned char c : name) {
    if (KeptAsIs(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() <= NAME_MAX) return encoded;
  return kDigestPrefix + HexSha256(name);
}

TSharedMemory::~TSharedMemory() {
  try {
    CloseBlock();
  } catch (const ESharedMemory&) {
    // The descriptors are gone either way; a destructor has no one to tell.
  }
}

void TSharedMemory::SetBlockName(const std::string& name) {
  if (name == block_name_) return;
  CloseBlock();
  block_name_ = name;
  OpenBlock();
}

void TSharedMemory::SetBlockSize(int32_t size) {
  if (size == block_size_) return;
  CloseBlock();
  block_size_ = size;
  OpenBlock();
}

void TSharedMemory::OpenBlock() {
  if (block_name_.empty() || block_size_ <= 0) return;
  UniqueFd folder = OpenBlocksFolder();
  std::string file_name = MarkerFileName(block_name_);
  UniqueFd guard = TakeGuard(folder.get());
  if (!guard.valid()) CreationFailure(errno);
  UniqueFd file(
      openat(folder.get(), file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) CreationFailure(errno);
  bool existed = false;
  if (FlockRetrying(file.get(), LOCK_EX | LOCK_NB) == 0) {
    // The first holder sizes the block, as the creator of a mapping does.
    if (ftruncate(file.get(), block_size_) != 0) CreationFailure(errno);
  } else if (errno == EWOULDBLOCK) {
    existed = true;
  } else {
    CreationFailure(errno);
  }
  // Under the guard nobody else asks for an exclusive lock, so the shared
  // one is granted at once.
  if (FlockRetrying(file.get(), LOCK_SH | LOCK_NB) != 0) CreationFailure(errno);
  folder_ = std::move(folder);
  file_ = std::move(file);
  file_name_ = std::move(file_name);
  block_exists_ = existed;
}

void TSharedMemory::CloseBlock() {
  block_exists_ = false;
  if (!Holds()) return;
  UniqueFd guard = TakeGuard(folder_.get());
  // The last holder removes the file, so markers leave nothing behind; a
  // holder that dies leaves it, and the next one reuses it.
  if (guard.valid() && FlockRetrying(file_.get(), LOCK_EX | LOCK_NB) == 0) {
    unlinkat(folder_.get(), file_name_.c_str(), 0);
  }
  int fd = file_.release();
  folder_.reset();
  file_name_.clear();
  if (close(fd) != 0 && errno != EINTR) {
    throw ESharedMemory("No se pudo manejar el cierre del archivo de mapeo");
  }
}

bool BlockHeld(const std::string& name) {
  UniqueFd folder;
  try {
    folder = OpenBlocksFolder();
  } catch (const ESharedMemory&) {
    return false;
  }
  UniqueFd guard = TakeGuard(folder.get());
  if (!guard.valid()) return false;
  UniqueFd file(openat(folder.get(), MarkerFileName(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return false;
  return FlockRetrying(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace orvex
