// TGetDataThread: the data fetcher of one report export. It asks the
// application server's report factory for a report's data as XML, over a
// connection of its own (TComponentConnectionDV) made with the settings it
// was given, and keeps the XML text or the failure.
//
// The fetch runs on a thread of its own, which alone creates, uses and
// closes the connection: the socket connection's calls are synchronous, so
// a factory that takes long would otherwise stop the program's main loop
// for as long as it takes. The owner waits for the end in WaitFor, a wait
// that keeps serving the main loop, so other automation calls go on being
// answered meanwhile. Nothing else is shared with the thread: its settings
// are copied in before it starts and its outcome is read after it ended.
//
// Thread rule: the owner uses the object from the main loop's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/data/variant.h"

namespace orvex {

class MainLoop;

// The logical component whose class answers report data, in mode cmRead.
inline constexpr const char* kReportFactoryComponent = "XMLReportFactory";

// What one fetch needs, read from the logon object before it starts.
struct TReportFetchSettings {
  std::string ComputerName;
  int32_t ConnectionType = 0;
  int32_t TimeOut = 0;  // milliseconds; the connect waits half of it
  int32_t Port = 0;
  std::string ServerGUID;
  std::string ServerName;
  std::string ClientDescriptor;
  std::string LogicalCompName;
  std::string FisicalCompName;
  std::string XMLParams;
  std::string HLNumber;
};

class TGetDataThread {
 public:
  explicit TGetDataThread(TReportFetchSettings settings);
  // Waits for the thread when it still runs (WaitFor first, to serve the
  // loop meanwhile).
  ~TGetDataThread();
  TGetDataThread(const TGetDataThread&) = delete;
  TGetDataThread& operator=(const TGetDataThread&) = delete;

  // Starts the fetch; when it ends it wakes `loop`, which must outlive it.
  // Throws std::system_error when no thread can be started (Finished() is
  // then true).
  void Start(MainLoop& loop);
  bool Finished() const { return finished_.load(); }
  // Serves `loop` until the fetch has ended (at once when it has).
  void WaitFor(MainLoop& loop);

  // After the end: the report XML (empty on failure), and the fetch result:
  // empty on success, the factory's result variant when it answered one,
  // else the message variant (code 1000, component "TReport", method
  // "TGetDataThread.GetReportData") with the failure's text as native
  // message.
  const std::string& ResultXML() const { return xml_; }
  Variant Result() const;

 private:
  // The thread: connect, ask, disconnect.
  void Execute();
  void Fetch();

  const TReportFetchSettings settings_;
  MainLoop* loop_ = nullptr;
  std::string xml_;
  Variant answer_;
  std::optional<std::string> failure_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace orvex
