// The registry: text hives in the ".reg" export format, one file per hive.
//
//   HKEY_LOCAL_MACHINE  R/var/lib/orvex/registry/HKLM.reg
//   HKEY_CURRENT_USER   R/var/lib/orvex/registry/users/<login>.reg
//   HKEY_CLASSES_ROOT   HKCU "Software\Classes" merged over HKLM "Software\Classes"
//
// Key paths are written with backslashes; a leading or trailing backslash is
// ignored. Key and value names keep the case they were written with and are
// compared without regard to case. The empty value name is the key's default
// value ("@" in the file).
//
// A write takes an exclusive flock on the hive's lock file, re-reads the
// hive, applies the change, writes a temporary file, fsyncs it and renames it
// over the hive: two processes writing at once lose nothing and a crash leaves
// the old or the new hive, never half of one. Readers take no lock. A new
// hive is seeded with the system values the programs read ("Common AppData",
// the WinLogon "Shell", the user's shell folders), on the first write or the
// first read; a reader that cannot create it reads the seed from memory.
//
// A hive that does not parse makes reads throw RegistryError (naming the file
// and the line) and writes refuse: a corrupt hive is never overwritten. A
// hive writable by group or others, or a user's hive owned by someone other
// than that user or root, is refused the same way. Only the user or root
// writes a user's hive. HKEY_CLASSES_ROOT writes go to HKEY_LOCAL_MACHINE
// when the process runs as root and to the user's hive otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value types, numbered as the platform numbers them.
enum class RegType : uint32_t {
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
  kQword = 11,
};

struct RegValue {
  RegType type = RegType::kSz;
  std::string text;                // kSz, kExpandSz (UTF-8)
  std::vector<std::string> texts;  // kMultiSz
  uint64_t number = 0;             // kDword, kQword
  std::vector<uint8_t> bytes;      // kBinary

  static RegValue String(std::string s);
  static RegValue ExpandString(std::string s);
  static RegValue Dword(uint32_t n);
  static RegValue Qword(uint64_t n);
  static RegValue Binary(std::vector<uint8_t> b);
  static RegValue MultiString(std::vector<std::string> v);

  bool operator==(const RegValue&) const = default;
};

enum class RootKey { kLocalMachine, kCurrentUser, kClassesRoot };

// One key of a hive in memory: its values in the order they were written and
// its subkeys. Look-ups ignore case.
class RegKey {
 public:
  explicit RegKey(std::string name = "") : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  const RegValue* FindValue(std::string_view name) const;
  void SetValue(std::string_view name, RegValue value);  // keeps the name's first spelling
  bool RemoveValue(std::string_view name);
  // Value names in the order they were written.
  std::vector<std::string> ValueNames() const;

  const RegKey* FindChild(std::string_view name) const;
  RegKey* FindChild(std::string_view name);
  RegKey& Child(std::string_view name);  // creates when missing
  bool RemoveChild(std::string_view name);
  // Subkey names sorted without regard to case.
  std::vector<std::string> ChildNames() const;

  // Follows a backslash path; nullptr when a component is missing.
  const RegKey* Find(std::string_view path) const;
  RegKey* Find(std::string_view path);
  RegKey& Create(std::string_view path);

  struct NamedValue {
    std::string name;
    RegValue value;
  };
  const std::vector<NamedValue>& values() const { return values_; }
  const std::vector<std::unique_ptr<RegKey>>& children() const { return children_; }

  RegKey(const RegKey& other);
  RegKey& operator=(const RegKey& other);
  RegKey(RegKey&&) = default;
  RegKey& operator=(RegKey&&) = default;

 private:
  std::string name_;
  std::vector<NamedValue> values_;
  std::vector<std::unique_ptr<RegKey>> children_;
};

// Access to one root key. Cheap to construct; every call reads or writes the
// hive file (reads go through a parse cache keyed on the file's identity and
// modification time).
// While one lives, this thread's reads look at each hive file once: later
// reads reuse the tree the first one found, so one operation sees one
// consistent hive and pays one stat per hive instead of one per value.
// Writes of this thread still go to the file, and the reads after them see
// the new tree. The state root (ORVEX_ROOT) and the process's login (its
// effective user) are read once, at the snapshot's first access that needs
// them, and hold until it ends. Scopes nest; the outermost one ends the
// snapshot.
class RegistryReadSnapshot {
 public:
  RegistryReadSnapshot();
  ~RegistryReadSnapshot();
  RegistryReadSnapshot(const RegistryReadSnapshot&) = delete;
  RegistryReadSnapshot& operator=(const RegistryReadSnapshot&) = delete;
};

class Registry {
 public:
  // `login` selects whose HKEY_CURRENT_USER is meant; empty means the
  // process's own login. It is ignored for HKEY_LOCAL_MACHINE.
  explicit Registry(RootKey root, std::string login = "");

  bool KeyExists(std::string_view key) const;
  // Sorted without regard to case; empty when the key does not exist.
  std::vector<std::string> SubKeyNames(std::string_view key) const;
  std::vector<std::string> ValueNames(std::string_view key) const;
  std::optional<RegValue> Read(std::string_view key, std::string_view name) const;
  // Every value of `key` with one look at the hive: the names ValueNames
  // gives, in its order, each with the value Read gives for it.
  std::vector<RegKey::NamedValue> Values(std::string_view key) const;

  // Writes create missing keys. They throw RegistryError when the hive cannot
  // be written.
  void CreateKey(std::string_view key);
  void Write(std::string_view key, std::string_view name, const RegValue& value);
  bool DeleteValue(std::string_view key, std::string_view name);
  // Deletes the key with all its subkeys.
  bool DeleteKey(std::string_view key);
  // Several changes under one lock and one rename. `change` sees the whole
  // hive (for HKEY_CLASSES_ROOT: the hive that class writes go to, at its
  // "Software\Classes" key).
  void Update(const std::function<void(RegKey& top)>& change);
  // A copy of the whole tree as it is now (merged for HKEY_CLASSES_ROOT).
  RegKey Snapshot() const;

 private:
  RootKey root_;
  std::string login_;
};

// The ".reg" file format: "Windows Registry Editor Version 5.00" (or the older
// "REGEDIT4"), UTF-8, or UTF-16LE with a byte-order mark, LF or CRLF.
// Key lines name full paths ("[HKEY_LOCAL_MACHINE\Software\...]"); a line
// "[-HKEY_...]" deletes a key and "Name"=- a value.
struct RegFileEntry {
  std::string key;   // full path with its root name
  bool delete_key = false;
  int line = 0;      // where the key line stands in the file
  struct Item {
    std::string name;
    std::optional<RegValue> value;  // empty: delete the value
  };
  std::vector<Item> items;
};

// Parses a .reg file's bytes; throws RegistryError naming the line on bad input.
std::vector<RegFileEntry> ParseRegFile(std::string_view bytes);
// Writes `key` (named `full_path`, e.g. "HKEY_LOCAL_MACHINE\Software\Orvex")
// with all its subkeys in the version 5.00 format, UTF-8, "\n" line ends.
std::string FormatRegFile(const RegKey& key, const std::string& full_path);

// Splits "HKEY_LOCAL_MACHINE\Software\X" (or "HKLM\Software\X", "HKCU", "HKCR")
// into its root and the path below it; throws RegistryError for an unknown root.
std::pair<RootKey, std::string> SplitRootPath(std::string_view full_path);

// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER" or "HKEY_CLASSES_ROOT".
const char* RootKeyName(RootKey root);

// Applies one parsed entry to `top`, the key its root names; `path` is the
// entry's key below that root (from SplitRootPath).
void ApplyRegEntry(RegKey& top, std::string_view path, const RegFileEntry& entry);

// The login of the process's effective user (its uid as text when the user
// has no passwd entry).
std::string ProcessLogin();

}  // namespace orvex
