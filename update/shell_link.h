// A shortcut file in the binary shell-link format, read and written for the
// fields the conversion of shortcuts needs: the target path and the
// arguments. Everything else is kept as it was read, byte for byte.
//
// Layout (all numbers little-endian):
//
//   ShellLinkHeader   76 bytes: HeaderSize 0x4C, LinkCLSID
//                     {00021401-0000-0000-C000-000000000046}, LinkFlags, ...
//   LinkTargetIDList  when HasLinkTargetIDList: u16 IDListSize, then item IDs
//                     (u16 size + data each) ended by a u16 zero
//   LinkInfo          when HasLinkInfo: u32 LinkInfoSize, u32 LinkInfoHeaderSize
//                     (0x1C, or >= 0x24 with the two Unicode offsets), u32 flags
//                     (1 VolumeIDAndLocalBasePath, 2 CommonNetworkRelativeLink-
//                     AndPathSuffix), offsets of VolumeID, LocalBasePath,
//                     CommonNetworkRelativeLink, CommonPathSuffix[, the Unicode
//                     LocalBasePath and CommonPathSuffix], then those fields
//   StringData        NAME, RELATIVE_PATH, WORKING_DIR, COMMAND_LINE_ARGUMENTS,
//                     ICON_LOCATION, each when its flag is set: u16 count of
//                     characters, then the characters (UTF-16 when IsUnicode,
//                     else the system code page), no terminator
//   ExtraData         blocks of u32 BlockSize (>= 8) + u32 signature + data,
//                     ended by a u32 below 4
//
// The target path is read from the LinkInfo (LocalBasePath + CommonPathSuffix,
// the Unicode forms when present, or the network share name + "\" + suffix),
// else from the EnvironmentVariableDataBlock. A link that names its target only
// by an item ID list has no path we can read: TargetPath() is empty. Texts in
// the system code page are read as Latin-1 (Windows-1252 letters) and written
// back the same way; a text that has no such form is refused.
//
// Parse rejects bad input with ShellLinkError (Spanish what()) and never
// reads or allocates beyond the bytes it was given. Values; no threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

class ShellLinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ShellLink {
 public:
  // LinkFlags bits the reader and writer look at.
  static constexpr uint32_t kHasLinkTargetIDList = 0x00000001;
  static constexpr uint32_t kHasLinkInfo = 0x00000002;
  static constexpr uint32_t kHasName = 0x00000004;
  static constexpr uint32_t kHasRelativePath = 0x00000008;
  static constexpr uint32_t kHasWorkingDir = 0x00000010;
  static constexpr uint32_t kHasArguments = 0x00000020;
  static constexpr uint32_t kHasIconLocation = 0x00000040;
  static constexpr uint32_t kIsUnicode = 0x00000080;
  static constexpr uint32_t kHasExpString = 0x00000200;

  // The largest shortcut file we read.
  static constexpr size_t kMaxFileSize = 1u << 20;

  // Throws ShellLinkError for anything that is not a whole shell link.
  static ShellLink Parse(std::string_view bytes);
  std::string Serialize() const;

  uint32_t Flags() const { return flags_; }
  bool HasIdList() const { return (flags_ & kHasLinkTargetIDList) != 0; }

  // UTF-8; empty when the link keeps no path we can read.
  std::string TargetPath() const;
  // Points the link at `path` (UTF-8) wherever it keeps its target: the
  // LinkInfo path, the file name of the environment-variable path and of the
  // relative path. The item ID list and the blocks that refer to it or to
  // the old target (tracker, special and known folder, the alternate ID
  // list) are dropped, so the shell resolves the new path. Throws
  // ShellLinkError when the link keeps no path we can write, or the path does
  // not fit the link's texts.
  void SetTargetPath(std::string_view path);

  // The StringData texts (UTF-8); nothing when the link has none.
  std::optional<std::string> Name() const { return Text(kName); }
  std::optional<std::string> RelativePath() const { return Text(kRelativePath); }
  std::optional<std::string> WorkingDir() const { return Text(kWorkingDir); }
  std::optional<std::string> Arguments() const { return Text(kArguments); }
  std::optional<std::string> IconLocation() const { return Text(kIconLocation); }
  // Throws ShellLinkError when the text does not fit (more than 65535
  // characters, or not representable in a code-page link).
  void SetArguments(std::string_view arguments);

 private:
  enum StringIndex { kName, kRelativePath, kWorkingDir, kArguments, kIconLocation, kStringCount };

  struct LinkInfo {
    uint32_t flags = 0;
    bool unicode_offsets = false;  // header of 0x24 bytes or more
    std::string volume_id;         // whole structure, when flag 1
    std::u16string local_base_path;
    std::string network_link;  // whole CommonNetworkRelativeLink, when flag 2
    std::string net_name;      // its NetName (code page)
    std::u16string suffix;
    std::optional<std::u16string> local_base_path_unicode;
    std::optional<std::u16string> suffix_unicode;
    std::string raw;  // as read; written back unchanged unless `changed`
    bool changed = false;
  };

  struct ExtraBlock {
    uint32_t signature = 0;
    std::string bytes;  // the whole block, size and signature included
  };

  std::optional<std::string> Text(StringIndex index) const;
  void SetText(StringIndex index, std::u16string text);
  static LinkInfo ParseLinkInfo(std::string_view bytes);
  static std::string SerializeLinkInfo(const LinkInfo& info);
  ExtraBlock* FindBlock(uint32_t signature);
  const ExtraBlock* FindBlock(uint32_t signature) const;

  std::string header_;  // the 76 header bytes; the flags are patched on write
  uint32_t flags_ = 0;
  std::string id_list_;  // the item IDs and terminator, without IDListSize
  std::optional<LinkInfo> link_info_;
  // Code units: UTF-16, or code-page bytes widened one to one.
  std::array<std::optional<std::u16string>, kStringCount> strings_;
  std::vector<ExtraBlock> extra_;
  bool had_terminal_block_ = true;
  std::string trailer_;  // bytes after the terminal block, kept as read
};

}  // namespace orvex
