// The objects a peer of the application-server double creates: the server
// session, the mask manager and the component servers (data components and
// the lookup component). Each answers its members from the shared state and
// records every call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/data/variant.h"
#include "tests/support/appserver/double_state.h"

namespace orvex::appserver {

// The connection an object was created on.
struct ConnectionContext {
  int id = 0;
  // Closes the connection without answering (DropNext).
  std::function<void()> drop;
};

// A new object of fixture class `cls` for a peer on `connection`.
DispatchPtr MakeServerObject(const FixtureClass& cls, std::shared_ptr<DoubleState> state,
                             ConnectionContext connection);

}  // namespace orvex::appserver
