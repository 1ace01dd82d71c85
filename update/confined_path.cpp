#include "update/confined_path.h"

namespace orvex {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

ConfinedPath SplitConfinedPath(std::string_view text) {
  ConfinedPath result;
  if (text.empty()) return result;
  if (IsSeparator(text.front())) {
    result.status = ConfinedPathStatus::kAbsolute;
    return result;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      result.status = ConfinedPathStatus::kControl;
      return result;
    }
    if (c == ':') {
      result.status = ConfinedPathStatus::kDrive;
      return result;
    }
  }
  std::vector<std::string> levels;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view level = text.substr(start, end - start);
    if (level == "..") {
      result.status = ConfinedPathStatus::kClimbs;
      return result;
    }
    if (!level.empty() && level != ".") levels.emplace_back(level);
    start = end + 1;
  }
  if (levels.empty()) return result;
  result.status = ConfinedPathStatus::kOk;
  result.levels = std::move(levels);
  return result;
}

std::string ConfinedPathWhy(ConfinedPathStatus status) {
  switch (status) {
    case ConfinedPathStatus::kOk:
      return "";
    case ConfinedPathStatus::kEmpty:
      return "no nombra ningún archivo";
    case ConfinedPathStatus::kAbsolute:
      return "es una ruta absoluta";
    case ConfinedPathStatus::kDrive:
      return "nombra una unidad o contiene \":\"";
    case ConfinedPathStatus::kClimbs:
      return "sube de carpeta con \"..\"";
    case ConfinedPathStatus::kControl:
      return "contiene caracteres de control";
  }
  return "";
}

}  // namespace orvex
