// The dictionary connection string of an installation whose application
// server is another machine: the service asks that server's session object
// for it over the server connection, and the store deciphers the answer.
#pragma once

#include <string>

#include "sysinfo/service/uOvSysInfo.h"

namespace orvex {

// Connects a TComponentConnectionDV to the session object of `request`
// (computer, connection type, port and time-out of the installation's client
// record; the session's GUID and ProgID), probing the socket server first
// with the time-out, calls its "GetDiccioConnectionString" with the key and
// returns the hexadecimal text it answered, still enciphered. The connection
// is closed and freed whatever happens. Every wait is bounded by the
// time-out (60000 ms when the record holds none), so a silent server cannot
// hold the service. Throws on any failure.
std::string FetchRemoteDictionary(const RemoteDictionaryRequest& request);

// Makes FetchRemoteDictionary the store's fetcher (OvSysInfo's start-up).
void InstallRemoteDictionaryFetcher();

}  // namespace orvex
