#include "platform/message_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/runtime_dir.h"
#include "platform/state_root.h"

namespace orvex {
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kMagic[4] = {'O', 'V', 'M', 'B'};
constexpr uint8_t kVersion = 1;
constexpr char kBusFolder[] = "bus";
// Datagrams read per wake-up, so one busy sender cannot starve the loop.
constexpr int kReadsPerWake = 64;

[[noreturn]] void Fail(const std::string& what) {
  throw MessageBusError(what + " (" + std::strerror(errno) + ")");
}

bool IsNameByte(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxBusNameLength) return false;
  for (char c : name) {
    if (!IsNameByte(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

void CheckName(std::string_view name) {
  if (!IsValidName(name)) throw MessageBusError("Nombre de mensaje del bus no válido");
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

void CheckEndpoint(const std::string& endpoint) {
  bool ok = !endpoint.empty() && endpoint.size() <= kMaxBusEndpointLength && endpoint[0] != '.';
  for (char c : endpoint) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) throw MessageBusError("Nombre de extremo del bus no válido");
}

void PutLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetLittle(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

BusDecodeResult Refuse(BusDecodeStatus status, std::string why) {
  BusDecodeResult result;
  result.status = status;
  result.why = std::move(why);
  return result;
}

// A socket address that reaches `name` inside the folder `dir_fd` through
// the descriptor, so the folder we checked is the folder we use; without a
// name, the file `dir_fd` itself (an O_PATH descriptor of a socket).
sockaddr_un AddressThrough(int dir_fd, const std::string& name = "") {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
  if (!name.empty()) path += "/" + name;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

void CheckPrivate(int fd, const fs::path& folder) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    throw MessageBusError("Carpeta de ejecución no segura: " + folder.string());
  }
}

// The checked bus folder, <runtime folder>/bus, made (0700) when missing.
UniqueFd OpenBusFolder() {
  RuntimeDir runtime;
  try {
    runtime = OpenRuntimeDir();
  } catch (const std::exception& e) {
    throw MessageBusError(e.what());
  }
  bool created = mkdirat(runtime.fd.get(), kBusFolder, 0700) == 0;
  if (!created && errno != EEXIST) Fail("No se pudo crear la carpeta " + std::string(kBusFolder));
  UniqueFd fd = OpenOrMakeLevel(runtime.fd.get(), kBusFolder, false, 0);
  if (created && fchmod(fd.get(), 0700) != 0) Fail("No se pudo ajustar la carpeta " + std::string(kBusFolder));
  CheckPrivate(fd.get(), runtime.path / kBusFolder);
  return fd;
}

UniqueFd NewSocket() {
  UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) Fail("No se pudo crear el socket del bus de mensajes");
  return fd;
}

// The names in the folder `dir_fd`, without "." and "..".
std::vector<std::string> FolderEntries(int dir_fd) {
  std::vector<std::string> names;
  int listing = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return names;
  }
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  return names;
}

}  // namespace

uint32_t RegisterBusMessage(std::string_view name) {
  CheckName(name);
  // FNV-1a over the upper-case name, folded into the 14 bits of the range.
  // Every program of every version must agree: this never changes.
  uint32_t hash = 2166136261u;
  for (char c : UpperAscii(name)) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  uint32_t folded = (hash ^ (hash >> 14) ^ (hash >> 28)) & 0x3FFF;
  return kFirstBusMessage + folded;
}

std::vector<uint8_t> EncodeBusDatagram(std::string_view name, uint64_t wparam, int64_t lparam) {
  CheckName(name);
  std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.push_back(0);
  PutLittle(out, name.size(), 2);
  PutLittle(out, wparam, 8);
  PutLittle(out, static_cast<uint64_t>(lparam), 8);
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

BusDecodeResult DecodeBusDatagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < kBusHeaderSize) {
    return Refuse(BusDecodeStatus::kTooShort, "mensaje del bus demasiado corto");
  }
  const uint8_t* in = datagram.data();
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0) {
    return Refuse(BusDecodeStatus::kBadMagic, "firma del mensaje del bus no válida");
  }
  if (in[4] != kVersion) {
    return Refuse(BusDecodeStatus::kBadVersion,
                  "versión del mensaje del bus no admitida: " + std::to_string(in[4]));
  }
  if (in[5] != 0) {
    return Refuse(BusDecodeStatus::kBadReserved, "byte reservado del mensaje del bus no nulo");
  }
  size_t length = GetLittle(in + 6, 2);
  if (length == 0 || length > kMaxBusNameLength || datagram.size() != kBusHeaderSize + length) {
    return Refuse(BusDecodeStatus::kBadLength, "longitud del nombre del mensaje del bus no válida");
  }
  std::string name(reinterpret_cast<const char*>(in + kBusHeaderSize), length);
  if (!IsValidName(name)) {
    return Refuse(BusDecodeStatus::kBadName, "nombre del mensaje del bus no válido");
  }
  BusDecodeResult result;
  result.status = BusDecodeStatus::kOk;
  result.message.message = RegisterBusMessage(name);
  result.message.name = std::move(name);
  result.message.wparam = GetLittle(in + 8, 8);
  result.message.lparam = static_cast<int64_t>(GetLittle(in + 16, 8));
  return result;
}

MessageBus::MessageBus(MainLoop& loop) : loop_(loop) {}

MessageBus::~MessageBus() {
  *alive_ = false;
  Close();
}

void MessageBus::Open(const std::string& endpoint) {
  CheckEndpoint(endpoint);
  if (is_open()) throw MessageBusError("El bus de mensajes ya está abierto");
  folder_ = OpenBusFolder();
  try {
    socket_ = NewSocket();
    // Every datagram then carries its sender's credentials, as the kernel
    // states them.
    int on = 1;
    if (setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      Fail("No se pudo abrir el bus de mensajes");
    }
    BindEndpoint(endpoint);
  } catch (...) {
    socket_.reset();
    folder_.reset();
    throw;
  }
  endpoint_ = endpoint;
  std::shared_ptr<bool> alive = alive_;
  watch_ = loop_.Watch(socket_.get(), MainLoop::kReadable, [this, alive](uint32_t) {
    if (*alive) OnReadable();
  });
}

void MessageBus::BindEndpoint(const std::string& endpoint) {
  sockaddr_un address = AddressThrough(folder_.get(), endpoint);
  auto bind_once = [&] {
    return bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  };
  if (!bind_once()) {
    if (errno != EADDRINUSE) Fail("No se pudo abrir el extremo del bus " + endpoint);
    if (!ReplaceDeadSocket(endpoint)) {
      throw MessageBusError("El extremo del bus ya está en uso: " + endpoint);
    }
    if (!bind_once()) Fail("No se pudo abrir el extremo del bus " + endpoint);
  }
  struct stat st;
  if (fstatat(folder_.get(), endpoint.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Fail("No se pudo abrir el extremo del bus " + endpoint);
  }
  bound_dev_ = st.st_dev;
  bound_ino_ = st.st_ino;
}

// A socket of ours that nobody is bound to any more is what a program that
// died leaves behind; anything else in the endpoint's place stays.
bool MessageBus::ReplaceDeadSocket(const std::string& endpoint) {
  UniqueFd file(openat(folder_.get(), endpoint.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return false;
  UniqueFd probe = NewSocket();
  sockaddr_un address = AddressThrough(file.get());
  if (connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
      errno != ECONNREFUSED) {
    return false;
  }
  RemoveIfSame(endpoint, st.st_dev, st.st_ino);
  return true;
}

void MessageBus::Close() {
  if (watch_ != 0) loop_.Unwatch(watch_);
  watch_ = 0;
  if (folder_.valid() && socket_.valid()) RemoveIfSame(endpoint_, bound_dev_, bound_ino_);
  socket_.reset();
  folder_.reset();
  endpoint_.clear();
}

MessageBus::SubscriptionId MessageBus::Subscribe(std::string_view name, Handler handler) {
  CheckName(name);
  SubscriptionId id = next_subscription_++;
  subscriptions_[id] = Subscription{UpperAscii(name), std::move(handler)};
  return id;
}

void MessageBus::Unsubscribe(SubscriptionId id) { subscriptions_.erase(id); }

int MessageBus::Broadcast(std::string_view name, uint64_t wparam, int64_t lparam) {
  std::vector<uint8_t> datagram = EncodeBusDatagram(name, wparam, lparam);
  if (!is_open()) throw MessageBusError("El bus de mensajes no está abierto");
  int delivered = 0;
  for (const std::string& entry : FolderEntries(folder_.get())) {
    if (SendTo(entry, datagram) == SendResult::kSent) ++delivered;
  }
  return delivered;
}

bool MessageBus::Post(const std::string& endpoint, std::string_view name, uint64_t wparam,
                      int64_t lparam) {
  CheckEndpoint(endpoint);
  std::vector<uint8_t> datagram = EncodeBusDatagram(name, wparam, lparam);
  if (!is_open()) throw MessageBusError("El bus de mensajes no está abierto");
  return SendTo(endpoint, datagram) == SendResult::kSent;
}

// The entry is opened without following a link and judged through that
// descriptor, and the datagram goes to the file the descriptor holds, so
// nothing swapped in between the check and the send is reached.
MessageBus::SendResult MessageBus::SendTo(const std::string& entry,
                                          const std::vector<uint8_t>& datagram) {
  UniqueFd file(openat(folder_.get(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || fstat(file.get(), &st) != 0) return SendResult::kSkipped;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return SendResult::kSkipped;
  sockaddr_un address = AddressThrough(file.get());
  ssize_t sent;
  do {
    sent = sendto(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(datagram.size())) return SendResult::kSent;
  if (sent < 0 && errno == ECONNREFUSED) {
    RemoveIfSame(entry, st.st_dev, st.st_ino);
    return SendResult::kGone;
  }
  // A full queue (EAGAIN) or any other refusal loses this datagram for this
  // receiver only.
  return SendResult::kSkipped;
}

// Removes `entry` only while it is still the file that was judged, so an
// endpoint bound again under that name meanwhile stays.
void MessageBus::RemoveIfSame(const std::string& entry, dev_t dev, ino_t ino) {
  struct stat st;
  if (fstatat(folder_.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev == dev && st.st_ino == ino) unlinkat(folder_.get(), entry.c_str(), 0);
}

void MessageBus::OnReadable() {
  std::shared_ptr<bool> alive = alive_;
  for (int i = 0; i < kReadsPerWake && *alive && is_open(); ++i) {
    if (!ReceiveOne()) return;
  }
}

// Reads one datagram and hands it on when it is well formed and came from
// our uid. Answers false when nothing more is waiting.
bool MessageBus::ReceiveOne() {
  uint8_t buffer[kMaxBusDatagramSize + 1];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  iovec part{buffer, sizeof buffer};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t size = recvmsg(socket_.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (size < 0) return errno == EINTR;
  bool from_us = false;
  bool carried_descriptors = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred sender;
      std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
      from_us = sender.uid == geteuid();
    } else if (c->cmsg_type == SCM_RIGHTS) {
      // Nobody sends descriptors on the bus; close what arrives uninvited.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        close(fd);
      }
      carried_descriptors = true;
    }
  }
  if (!from_us || carried_descriptors || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return true;
  }
  BusDecodeResult decoded = DecodeBusDatagram({buffer, static_cast<size_t>(size)});
  if (decoded.ok()) Dispatch(decoded.message);
  return true;
}

void MessageBus::Dispatch(const BusMessage& message) {
  std::shared_ptr<bool> alive = alive_;
  std::string upper = UpperAscii(message.name);
  std::vector<SubscriptionId> matching;
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.upper_name == upper) matching.push_back(id);
  }
  for (SubscriptionId id : matching) {
    auto found = subscriptions_.find(id);
    if (found == subscriptions_.end()) continue;
    Handler handler = found->second.handler;
    handler(message);
    if (!*alive) return;
  }
}

}  // namespace orvex
