// The errors of the update engine. EUpdate carries a Spanish text for the
// log and the file's line in `Errores`; callers decide by the class, never by
// the text: EUpdateCancelled means the user asked to stop, and
// EUpdateNoSource that no update source could be reached.
#pragma once

#include <stdexcept>

namespace orvex {

class EUpdate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user cancelled while a file was being fetched.
class EUpdateCancelled : public EUpdate {
 public:
  using EUpdate::EUpdate;
};

// The update source named could not be reached or is of no known type.
class EUpdateNoSource : public EUpdate {
 public:
  using EUpdate::EUpdate;
};

}  // namespace orvex
