#include "update/fetch.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "update/digest.h"

namespace orvex {
namespace {

// What the HTTP client says of itself, as the product's update client did.
constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
constexpr const char* kAccept = "Accept: text/html, */*";
constexpr long kHttpNotFound = 404;
constexpr long kHttpGone = 410;
// Bytes handed to the sink per call: large enough that writing and hashing
// a 100 MB archive take few calls.
constexpr long kReceiveBuffer = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FetchResult Failure(FetchStatus status, const std::string& detail) {
  FetchResult result;
  result.status = status;
  result.detail = detail;
  return result;
}

}  // namespace

// Where received bytes go: a descriptor (hashed on the way) or a bounded text.
struct TFetchSession::Sink {
  int fd = -1;
  Sha256Stream* hash = nullptr;
  std::string* text = nullptr;
  size_t max_text = 0;
  uint64_t received = 0;
  int write_errno = 0;
  bool too_large = false;
  const FetchProgress* progress = nullptr;
  bool cancelled = false;
};

namespace {

size_t WriteToSink(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<TFetchSession::Sink*>(user);
  const size_t length = size * count;
  if (sink->text) {
    if (sink->text->size() + length > sink->max_text) {
      sink->too_large = true;
      return 0;
    }
    sink->text->append(data, length);
  } else {
    size_t done = 0;
    while (done < length) {
      ssize_t n = write(sink->fd, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        sink->write_errno = n < 0 ? errno : EIO;
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    if (sink->hash) sink->hash->Update(data, length);
  }
  sink->received += length;
  return length;
}

int ProgressOfSink(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* sink = static_cast<TFetchSession::Sink*>(user);
  if (!sink->progress || !*sink->progress) return 0;
  if ((*sink->progress)(static_cast<uint64_t>(now), static_cast<uint64_t>(total))) return 0;
  sink->cancelled = true;
  return 1;
}

}  // namespace

TFetchSession::TFetchSession(FetchProtocol protocol, FetchCredentials credentials, long port)
    : curl_(nullptr), protocol_(protocol), credentials_(std::move(credentials)), port_(port) {
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("No fue posible iniciar el cliente de transferencias");
  error_[0] = '\0';
}

TFetchSession::~TFetchSession() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

void TFetchSession::SetCommonOptions(const std::string& url) {
  CURL* curl = static_cast<CURL*>(curl_);
  // A reset keeps the connection (and an FTP logon) for the next file.
  curl_easy_reset(curl);
  error_[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (protocol_ == FetchProtocol::kFtp) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, CURLFTPMETHOD_SINGLECWD);
    if (port_ > 0) curl_easy_setopt(curl, CURLOPT_PORT, port_);
    if (!credentials_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, credentials_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials_.password.c_str());
    }
  } else {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  }
}

FetchResult TFetchSession::Perform(const std::string& url, Sink& sink,
                                   const FetchProgress& progress) {
  CURL* curl = static_cast<CURL*>(curl_);
  sink.progress = &progress;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToSink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ProgressOfSink);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  struct curl_slist* headers = nullptr;
  if (protocol_ == FetchProtocol::kHttp) {
    headers = curl_slist_append(headers, kAccept);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  const std::string where = UrlForMessages(url);
  FetchResult result;
  result.bytes = sink.received;
  if (sink.cancelled || code == CURLE_ABORTED_BY_CALLBACK) {
    result.status = FetchStatus::kCancelled;
    result.detail = "transferencia cancelada: " + where;
    return result;
  }
  if (code == CURLE_REMOTE_FILE_NOT_FOUND) {
    return Failure(FetchStatus::kNotFound, "no existe en el servidor: " + where);
  }
  long http_status = 0;
  if (protocol_ == FetchProtocol::kHttp)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status);
  if (protocol_ == FetchProtocol::kHttp &&
      (http_status == kHttpNotFound || http_status == kHttpGone)) {
    return Failure(FetchStatus::kNotFound, "no existe en el servidor: " + where);
  }
  if (sink.write_errno != 0) {
    return Failure(FetchStatus::kFailed, "no fue posible escribir lo recibido de " + where + ": " +
                                             std::strerror(sink.write_errno));
  }
  if (sink.too_large)
    return Failure(FetchStatus::kFailed, "respuesta demasiado grande de " + where);
  if (code != CURLE_OK) {
    std::string reason = error_[0] != '\0' ? error_ : curl_easy_strerror(code);
    return Failure(FetchStatus::kFailed, "error al obtener " + where + ": " + reason);
  }
  if (protocol_ == FetchProtocol::kHttp && (http_status < 200 || http_status > 299)) {
    return Failure(FetchStatus::kFailed,
                   "el servidor respondió " + std::to_string(http_status) + " al pedir " + where);
  }
  result.status = FetchStatus::kOk;
  return result;
}

FetchResult TFetchSession::Fetch(const std::string& url, int fd, Sha256Stream* hash,
                                 const FetchProgress& progress) {
  SetCommonOptions(url);
  Sink sink;
  sink.fd = fd;
  sink.hash = hash;
  return Perform(url, sink, progress);
}

FetchResult TFetchSession::FetchText(const std::string& url, size_t max_size, std::string& text) {
  SetCommonOptions(url);
  text.clear();
  Sink sink;
  sink.text = &text;
  sink.max_text = max_size;
  return Perform(url, sink, FetchProgress());
}

FetchResult TFetchSession::Connect(const std::string& folder_url, std::string& entry_path) {
  SetCommonOptions(folder_url);
  CURL* curl = static_cast<CURL*>(curl_);
  // No body: log on and change to the folder, without listing it.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  Sink sink;
  std::string ignored;
  sink.text = &ignored;
  FetchResult result = Perform(folder_url, sink, FetchProgress());
  if (result.ok()) {
    char* path = nullptr;
    curl_easy_getinfo(curl, CURLINFO_FTP_ENTRY_PATH, &path);
    entry_path = path ? path : "/";
  }
  return result;
}

std::string UrlForMessages(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::string EncodePathSegment(const std::string& segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace orvex
