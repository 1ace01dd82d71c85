// Fetching one file from an FTP or HTTP(S) server with libcurl, into a
// descriptor, hashing the bytes as they stream in.
//
// One TFetchSession keeps one libcurl handle, so an FTP server is logged on
// once and its connection serves every file of an update. Credentials go to
// libcurl as options, never into a URL, and no URL, log line or error text
// holds them. HTTPS servers are verified against the system's certificate
// authorities; redirects are not followed. A transfer that moves no byte for
// a minute fails (the server is gone); the progress function is called while
// the transfer runs and stops it by returning false.
//
// Errors are values (FetchResult): kNotFound for a missing remote file (HTTP
// 404 or 410, FTP 550), kCancelled when the progress function stopped the
// transfer, kFailed for anything else with a Spanish detail.
// Thread rule: a session belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvex {

class Sha256Stream;

enum class FetchProtocol { kFtp, kHttp };

struct FetchCredentials {
  std::string user;
  std::string password;
};

enum class FetchStatus { kOk, kNotFound, kCancelled, kFailed };

struct FetchResult {
  FetchStatus status = FetchStatus::kFailed;
  std::string detail;  // Spanish reason of a failure; empty on success
  uint64_t bytes = 0;  // bytes received
  bool ok() const { return status == FetchStatus::kOk; }
};

// Called with the bytes received so far and the total (0 when unknown);
// false stops the transfer.
using FetchProgress = std::function<bool(uint64_t done, uint64_t total)>;

class TFetchSession {
 public:
  // Seconds a transfer may go without receiving a byte before it fails.
  static constexpr long kStallSeconds = 60;
  static constexpr long kConnectSeconds = 30;

  TFetchSession(FetchProtocol protocol, FetchCredentials credentials, long port);
  ~TFetchSession();
  TFetchSession(const TFetchSession&) = delete;
  TFetchSession& operator=(const TFetchSession&) = delete;

  // Fetches `url` into `fd` (written from its current position), feeding
  // `hash` when given.
  FetchResult Fetch(const std::string& url, int fd, Sha256Stream* hash,
                    const FetchProgress& progress);
  // Fetches a small text (at most `max_size` bytes; more is a failure).
  FetchResult FetchText(const std::string& url, size_t max_size, std::string& text);
  // FTP only: logs on and changes to the folder of `folder_url` (ending in
  // "/") without listing it. On success `entry_path` is the folder the
  // server put us in at logon.
  FetchResult Connect(const std::string& folder_url, std::string& entry_path);

  // Where received bytes go (defined in the source; public for its callbacks).
  struct Sink;

 private:
  FetchResult Perform(const std::string& url, Sink& sink, const FetchProgress& progress);
  void SetCommonOptions(const std::string& url);

  void* curl_;  // CURL*
  FetchProtocol protocol_;
  FetchCredentials credentials_;
  long port_;
  char error_[256];
};

// A URL for messages: the same without any user name or password in it.
std::string UrlForMessages(const std::string& url);

// `segment` percent-encoded for a URL path (blanks become "%20").
std::string EncodePathSegment(const std::string& segment);

}  // namespace orvex
