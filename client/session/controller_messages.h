// The messages of VelmoCli's controller: the registered ones, which travel
// on the user's message bus between programs, and the private ones, which
// the controller's parts post to its main loop. The numbers are those other
// programs and parts know.
#pragma once

namespace orvex {

// The registered messages the controller receives and broadcasts on the
// user's message bus.
inline constexpr const char* kMsgTaskbarCreated = "TaskbarCreated";
inline constexpr const char* kMsgRefreshConnectionName = "WM_REFRESHCONNECTION";
inline constexpr const char* kMsgHideDravserv2 = "WM_HIDE_DRAVSERV2";
inline constexpr const char* kMsgCloseDravserv2 = "WM_CLOSE_DRAVSERV2";
inline constexpr const char* kMsgDravserv2Start = "WM_DRAVSERV2_START";
inline constexpr const char* kMsgAppNotification = "DRAVO_APP_NOTIFICATION";

// Private messages of the controller (their numbers are those the other
// programs and parts know).
enum ControllerMessage : int {
  kMsgConnectionLost = 1824,
  kMsgConnectionBack = 1825,
  kMsgRefreshConnection = 1834,
  kMsgUpdating = 1835,
  kMsgUpdateDone = 1836,
  kMsgStarting = 1837,
  kMsgDiscoveryFailed = 1838,
  kMsgShowSplash = 2331,
  kMsgPlatformCheckFailed = 2732,
  kMsgEnableCleaning = 3532,
  kMsgHideSplash = 4031,
};

}  // namespace orvex
