// Automation objects: reference-counted dispatch objects (held by DispatchPtr)
// whose members are declared once per class in a table of name, dispatch ID,
// kind and handler.
//
// Calls follow the safe-call rule: whatever a member throws leaves Invoke as
// an AutomationError carrying the exception's text (an AutomationError keeps
// its own code; any other exception gets kHrUnexpected), so a caller in this
// process or across the channel sees the member's message as the call's error.
//
// Every AutomationObject counts in the process's live-object count. A server
// started for automation watches it to end when its last object is released.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation/automation_error.h"
#include "platform/data/variant.h"

namespace orvex {

enum class MemberKind { kMethod, kPropertyGet, kPropertyPut };

// Handler of one member: receives the object and the arguments in call
// order. A by-reference argument is written through args[i].DerefMutable().
using MemberHandler = std::function<Variant(IDispatchObject& self, std::vector<Variant>& args)>;

struct MemberEntry {
  std::string name;
  int32_t dispid = 0;
  MemberKind kind = MemberKind::kMethod;
  MemberHandler handler;
};

// The members of one class. A name may appear twice only as the read and
// the write side of one property (same dispatch ID).
class MemberTable {
 public:
  MemberTable(std::initializer_list<MemberEntry> entries);
  explicit MemberTable(std::vector<MemberEntry> entries);

  // The dispatch ID of `name` (without regard to case), or -1.
  int32_t IdOf(std::string_view name) const;
  // The entry for `dispid` that `flags` (DISPATCH_*) asks for: a write for
  // DISPATCH_PROPERTYPUT, otherwise a method or a read as the flags allow.
  // nullptr when there is none.
  const MemberEntry* Find(int32_t dispid, uint16_t flags) const;
  const std::vector<MemberEntry>& entries() const { return entries_; }

 private:
  std::vector<MemberEntry> entries_;
};

// Table entries for class T; `fn` is any callable taking (T&, args).
template <class T, class F>
MemberEntry Method(std::string name, int32_t dispid, F fn) {
  return {std::move(name), dispid, MemberKind::kMethod,
          [fn](IDispatchObject& self, std::vector<Variant>& args) {
            return fn(static_cast<T&>(self), args);
          }};
}
template <class T, class F>
MemberEntry PropertyGet(std::string name, int32_t dispid, F fn) {
  MemberEntry entry = Method<T>(std::move(name), dispid, fn);
  entry.kind = MemberKind::kPropertyGet;
  return entry;
}
template <class T, class F>
MemberEntry PropertyPut(std::string name, int32_t dispid, F fn) {
  MemberEntry entry = Method<T>(std::move(name), dispid, fn);
  entry.kind = MemberKind::kPropertyPut;
  return entry;
}

// Base of the automation classes. A subclass returns its class's table from
// Members() (usually a function-local static).
class AutomationObject : public IDispatchObject {
 public:
  AutomationObject();
  ~AutomationObject() override;
  AutomationObject(const AutomationObject&) = delete;
  AutomationObject& operator=(const AutomationObject&) = delete;

  int32_t GetIDOfName(std::string_view name) const override;
  // Runs the member under the safe-call rule. An unknown member throws
  // AutomationError kHrMemberNotFound "Miembro no encontrado (<id>) en <class>".
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override;
  // The class's member table (to check it against a type library).
  const MemberTable& DeclaredMembers() const { return Members(); }

  // Dispatch IDs at and above this one name members of the second interface.
  static constexpr int32_t kSecondInterfaceBase = 0x20000000;

 protected:
  virtual const MemberTable& Members() const = 0;
  // The members of a second interface the object also answers (nullptr:
  // none). Late-bound callers reach them by name, as callers that asked the
  // object for that interface would; their dispatch IDs are moved up by
  // kSecondInterfaceBase, since the two interfaces' IDs may overlap.
  virtual const MemberTable* SecondMembers() const { return nullptr; }

 private:
  // Runs `entry` of this object under the safe-call rule.
  Variant InvokeEntry(const MemberEntry& entry, std::vector<Variant>& args);
};

// Argument `index` of a call; throws AutomationError kHrBadParamCount
// "Número de argumentos incorrecto" when the call has fewer.
Variant& Argument(std::vector<Variant>& args, size_t index);

// Calls member `name` of `object` late-bound, as a script would: looks the
// name up, then invokes it. Throws AutomationError kHrUnknownName
// "Nombre desconocido: <name>" when the object has no such member.
Variant CallByName(IDispatchObject& object, std::string_view name, uint16_t flags,
                   std::vector<Variant> args = {});

// Number of AutomationObjects alive in this process.
int LiveObjectCount();
// `handler` runs (on the releasing thread) each time the live-object count
// drops to zero. An empty function removes it.
void SetLastObjectReleasedHandler(std::function<void()> handler);

}  // namespace orvex
