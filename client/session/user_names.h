// User names as the logon parts read them: "DOMAIN\USER" is split at the
// first "\" (each part trimmed); without one the domain is empty.
#pragma once

#include <string>

#include "platform/text.h"

namespace orvex {

struct SplitName {
  std::string domain;
  std::string user;
};

inline SplitName SplitUserName(const std::string& name) {
  const size_t slash = name.find('\\');
  if (slash == std::string::npos) return {"", Trim(name)};
  return {Trim(name.substr(0, slash)), Trim(name.substr(slash + 1))};
}

// domain + "\" + user, or the user alone when the domain is blank.
inline std::string JoinUserName(const std::string& domain, const std::string& user) {
  return Trim(domain).empty() ? user : domain + "\\" + user;
}

}  // namespace orvex
