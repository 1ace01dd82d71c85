/*
 * Runs one report-data fetch on a worker thread and hands its outcome back to the owner on the
 * main loop's thread. Start launches Execute, which runs Fetch inside a catch-all that turns any
 * exception into failure_ text, then sets finished_ and posts an empty task so the owner's
 * RunUntil checks Finished again. Fetch fills xml_ on success or answer_ with the factory's
 * result, and closes its connection whether it succeeds or fails. Result and ResultXML are meant
 * to be read only after the end.
 */
#include "client/data/uGetDataThread.h"

#include <stdexcept>
#include <utility>

#include "client/data/uAppServerCalls.h"
#include "client/data/uVelmoMessages.h"
#include "platform/main_loop.h"
#include "remoting/UControlesMix.h"

namespace orvex {
namespace {

constexpr const char* kNoFactory =
    "No hay conexión con la fábrica de reportes del servidor de aplicaciones";

// Closing errors are swallowed, so the thread reports Fetch's own exception or its success, not a
// failure to close.
void Disconnect(TComponentConnectionDV& connection) {
  try {
    connection.SetConnected(false);
  } catch (const std::exception&) {
    // Its transport is stopped either way.
  }
}

}  // namespace

TGetDataThread::TGetDataThread(TReportFetchSettings settings) : settings_(std::move(settings)) {}

TGetDataThread::~TGetDataThread() {
  if (thread_.joinable()) thread_.join();
}

void TGetDataThread::Start(MainLoop& loop) {
  // Set before the thread exists, because Execute posts to this loop when it ends.
  loop_ = &loop;
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::exception&) {
    // Nothing runs, so nothing is waited for.
    finished_ = true;
    throw;
  }
}

void TGetDataThread::WaitFor(MainLoop& loop) {
  loop.RunUntil([this] { return Finished(); });
  // RunUntil has returned, so finished_ is set and the join waits only for the worker's last steps
  // after its post.
  if (thread_.joinable()) thread_.join();
}

void TGetDataThread::Execute() {
  try {
    Fetch();
  } catch (const std::exception& e) {
    failure_ = e.what();
  } catch (...) {
    failure_ = "Error desconocido";
  }
  // Stored after failure_, xml_ or answer_ are written; the atomic store makes them visible to the
  // owner once it reads Finished as true.
  finished_ = true;
  // Wakes a wait of the owner, which checks Finished after every event.
  loop_->Post([] {});
}

void TGetDataThread::Fetch() {
  TComponentConnectionDV connection;
  connection.ComputerName = settings_.ComputerName;
  connection.ConnectionType = static_cast<TConnectionTypeDv>(settings_.ConnectionType);
  connection.InternetTimeOut = settings_.TimeOut;
  connection.Port = settings_.Port;
  connection.ServerGUID = settings_.ServerGUID;
  connection.ServerName = settings_.ServerName;
  try {
    connection.ConnectChecked(connection.InternetTimeOut / 2);
    DispatchPtr factory = connection.AppServer();
    if (!factory) throw std::runtime_error(kNoFactory);
    Variant parameters(settings_.XMLParams);
    Variant data;
    const TAppServerResult answer = TComponentServerCalls::GetReportData(
        *factory, settings_.ClientDescriptor, settings_.LogicalCompName, settings_.FisicalCompName,
        parameters, data);
    if (answer.Success) {
      const Variant& xml = data.Deref();
      xml_ = xml.IsEmptyOrNull() ? std::string() : xml.ToText();
    } else {
      answer_ = answer.Result;
    }
  } catch (...) {
    Disconnect(connection);
    throw;
  }
  Disconnect(connection);
}

Variant TGetDataThread::Result() const {
  // Built here, on the owner's thread: finding the message table may ask
  // the information service, whose client caches are the main loop's.
  if (failure_) {
    return VelmoMessageVariant(settings_.HLNumber, "TReport", "TGetDataThread.GetReportData", "",
                               *failure_, 1000);
  }
  return answer_;
}

}  // namespace orvex
