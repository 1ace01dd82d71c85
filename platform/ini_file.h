// Ini files with the platform's rules: section and key names are compared
// without regard to case, the first matching section and the first matching
// key in it win, names and values are read trimmed, quotes are kept (callers
// that want them gone remove them). Comments, blank lines and lines we do not
// understand stay where they are when the file is saved.
//
// A line is a section header when, trimmed, it starts with "[": the name is
// the text up to the first "]", trimmed. Inside a section a line holding "="
// is a key line ("name=value"), unless it starts with ";" (a comment). Key
// lines before the first section are kept but never read.
//
// Files are UTF-8. A line that is not valid UTF-8 was written in the old ANSI
// code page and is read as Latin-1, so "Archivo_Texto_Tamaño_Maximo" matches
// in either encoding; Save writes everything back as UTF-8. Readers accept
// "\r\n" and "\n"; Save writes "\n".
//
// An IniFile is a value in memory: reads and writes change only the copy;
// Save writes it back. Not safe for concurrent use of one object; distinct
// objects may be used from several threads (saves are serialised by a
// process-wide lock).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

class IniError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  // Bounds against hostile or broken files: a larger file or a longer line is
  // a load error, never a crash or a huge allocation.
  static constexpr size_t kMaxFileSize = 16u << 20;  // 16 MiB
  static constexpr size_t kMaxLineLength = 64u << 10;  // 64 KiB

  // Loads `path` (see Load). Never throws for a missing or unreadable file.
  explicit IniFile(std::filesystem::path path);

  // An IniFile of `path` holding `text`, as if loaded from a file that exists;
  // the disk is not touched. For callers that read the file themselves (from a
  // descriptor they have judged). Throws IniError when the text breaks a bound.
  static IniFile FromText(std::filesystem::path path, std::string_view text);
  // An empty IniFile of `path` whose file does not exist (Exists() false);
  // the disk is not touched.
  static IniFile Missing(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Reads the file again, dropping changes not yet saved. A missing file reads
  // as empty and is no error; a pipe in the file's place is refused at once
  // instead of being waited on. A file that exists but cannot be read, or that
  // breaks a bound, reads as empty and sets LoadError(); returns whether the
  // load succeeded.
  bool Load();
  bool Reload() { return Load(); }
  // Whether the file existed at the last load.
  bool Exists() const { return exists_; }
  // Why the last load failed; empty when it did not.
  const std::string& LoadError() const { return load_error_; }
  bool Ok() const { return load_error_.empty(); }

  // The value of `key` in `section`, trimmed; `def` when either is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def = "") const;
  // The value as a whole decimal integer, or `def` when missing or not one.
  long long ReadInteger(std::string_view section, std::string_view key, long long def) const;
  // ReadInteger(section, key, def ? 1 : 0) != 0.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Sets the value of the first matching key line (keeping the key's spelling)
  // or, when there is none, adds "key=value" after the last key line of the
  // section (right after its header when it has none). A missing section is
  // appended at the end of the file, without a blank line before it.
  // Throws IniError when the section or key name is empty or holds "]" / "="
  // or a line break where it would change the file's structure, or when the
  // value holds a line break.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, long long value);
  // Writes "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;
  // Key names of the first matching section in file order, each once (with the
  // spelling of its first line); empty when the section is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Pairs of key name and trimmed value in file order, each key once with the
  // value of its first line.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      std::string_view section) const;
  // Section names in file order, each once, with the spelling of its first header.
  std::vector<std::string> Sections() const;

  // Removes every section of that name with all its lines.
  void EraseSection(std::string_view section);
  // Removes every line of `key` in the first matching section.
  void DeleteKey(std::string_view section, std::string_view key);

  // The whole content as Save would write it ("\n" line ends, UTF-8).
  std::string Text() const;
  // Replaces the whole content (and clears a load error: the caller has said
  // what the file is to hold). Throws IniError when the text breaks a bound.
  void SetText(std::string_view text);

  // Writes the content atomically: a temporary file in the same folder,
  // fsync, rename over the file, fsync of the folder. The file ends up owned
  // by the thread's file-system user; the permission bits of an existing
  // regular file of that user are kept, anything else (a new file, another
  // user's file, a link) gets 0644 less the umask. The folder must exist.
  // Temporary files that an earlier save of this file left behind (killed
  // half-way) are removed first; a save in progress elsewhere holds a lock on
  // its own and is left alone. Refused while LoadError() is set, so a file
  // that could not be read is never overwritten with nothing. Throws IniError
  // with the path and the reason on failure; the old file is then untouched.
  void Save() const;
  // The same in the folder open as `folder_fd`, under the file name of
  // path(): for callers that reached the folder themselves without
  // following links. path() serves only the error texts.
  void SaveIn(int folder_fd) const;

 private:
  struct Line {
    std::string text;     // the line as it will be written (UTF-8, no line end)
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string name;     // section or key name, trimmed
    std::string value;    // key lines: the value, trimmed
  };

  // Index of the first header of `section`, or npos.
  size_t FindSection(std::string_view section) const;
  // One past the last line of the section whose header is at `header`.
  size_t SectionEnd(size_t header) const;
  size_t FindKey(size_t header, std::string_view key) const;
  void Parse(std::string_view bytes);
  // Throws IniError while LoadError() is set: a file that could not be read
  // is never overwritten.
  void RefuseWhenNotLoaded() const;

  IniFile() = default;  // the named constructors' start: nothing loaded

  std::filesystem::path path_;
  std::vector<Line> lines_;
  bool exists_ = false;
  std::string load_error_;
};

}  // namespace orvex
