#include "platform/automation/dispatch_object.h"

#include <atomic>
#include <mutex>

#include "platform/text.h"

namespace orvex {
namespace {

std::atomic<int> g_live_objects{0};
std::mutex g_handler_mutex;
std::function<void()> g_last_released;

bool KindAllowed(MemberKind kind, uint16_t flags) {
  if (flags & DISPATCH_PROPERTYPUT) return kind == MemberKind::kPropertyPut;
  if (kind == MemberKind::kMethod) return (flags & DISPATCH_METHOD) != 0;
  if (kind == MemberKind::kPropertyGet) return (flags & DISPATCH_PROPERTYGET) != 0;
  return false;
}

}  // namespace

MemberTable::MemberTable(std::initializer_list<MemberEntry> entries) : entries_(entries) {}
MemberTable::MemberTable(std::vector<MemberEntry> entries) : entries_(std::move(entries)) {}

int32_t MemberTable::IdOf(std::string_view name) const {
  for (const MemberEntry& entry : entries_) {
    if (EqualsNoCase(entry.name, name)) return entry.dispid;
  }
  return -1;
}

const MemberEntry* MemberTable::Find(int32_t dispid, uint16_t flags) const {
  for (const MemberEntry& entry : entries_) {
    if (entry.dispid == dispid && KindAllowed(entry.kind, flags)) return &entry;
  }
  return nullptr;
}

AutomationObject::AutomationObject() { ++g_live_objects; }

AutomationObject::~AutomationObject() {
  if (--g_live_objects != 0) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(g_handler_mutex);
    handler = g_last_released;
  }
  if (handler) handler();
}

int32_t AutomationObject::GetIDOfName(std::string_view name) const {
  const int32_t own = Members().IdOf(name);
  if (own != -1) return own;
  const MemberTable* second = SecondMembers();
  const int32_t other = second ? second->IdOf(name) : -1;
  return other == -1 ? -1 : kSecondInterfaceBase + other;
}

Variant AutomationObject::Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) {
  const MemberTable* second = SecondMembers();
  const MemberEntry* entry = second && dispid >= kSecondInterfaceBase
                                 ? second->Find(dispid - kSecondInterfaceBase, flags)
                                 : Members().Find(dispid, flags);
  if (!entry) {
    throw AutomationError(kHrMemberNotFound,
                          "Miembro no encontrado (" + std::to_string(dispid) + ") en " + ClassName());
  }
  return InvokeEntry(*entry, args);
}

Variant AutomationObject::InvokeEntry(const MemberEntry& member, std::vector<Variant>& args) {
  const MemberEntry* entry = &member;
  try {
    return entry->handler(*this, args);
  } catch (const AutomationError&) {
    throw;
  } catch (const std::exception& e) {
    throw AutomationError(kHrUnexpected, e.what());
  } catch (...) {
    throw AutomationError(kHrUnexpected, "Excepción desconocida en " + ClassName() + "." + entry->name);
  }
}

Variant& Argument(std::vector<Variant>& args, size_t index) {
  if (index >= args.size()) throw AutomationError(kHrBadParamCount, "Número de argumentos incorrecto");
  return args[index];
}

Variant CallByName(IDispatchObject& object, std::string_view name, uint16_t flags,
                   std::vector<Variant> args) {
  int32_t dispid = object.GetIDOfName(name);
  if (dispid == -1) throw AutomationError(kHrUnknownName, "Nombre desconocido: " + std::string(name));
  return object.Invoke(dispid, flags, args);
}

int LiveObjectCount() { return g_live_objects.load(); }

void SetLastObjectReleasedHandler(std::function<void()> handler) {
  std::lock_guard lock(g_handler_mutex);
  g_last_released = std::move(handler);
}

}  // namespace orvex
