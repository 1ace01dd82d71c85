#include "update/shell_link.h"

#include <cstring>

#include "platform/text.h"

namespace orvex {

namespace {

constexpr size_t kHeaderSize = 0x4C;
constexpr size_t kFlagsOffset = 0x14;
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// LinkInfo.
constexpr uint32_t kLinkInfoShortHeader = 0x1C;
constexpr uint32_t kLinkInfoLongHeader = 0x24;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kCommonNetworkRelativeLink = 0x2;
constexpr uint32_t kMinVolumeIdSize = 0x10;
constexpr uint32_t kMinNetworkLinkSize = 0x14;

// ExtraData.
constexpr uint32_t kTerminalBelow = 4;
constexpr uint32_t kEnvironmentSignature = 0xA0000001;
constexpr uint32_t kEnvironmentBlockSize = 0x314;
constexpr size_t kEnvAnsiOffset = 8;
constexpr size_t kEnvAnsiBytes = 260;
constexpr size_t kEnvUnicodeOffset = kEnvAnsiOffset + kEnvAnsiBytes;
constexpr size_t kEnvUnicodeBytes = 520;
// Blocks that point into the item ID list or at the old target's identity.
constexpr uint32_t kDroppedWithIdList[] = {
    0xA0000003,  // TrackerDataBlock
    0xA0000005,  // SpecialFolderDataBlock
    0xA000000B,  // KnownFolderDataBlock
    0xA000000C,  // VistaAndAboveIDListDataBlock
};

constexpr uint32_t kStringFlags[] = {ShellLink::kHasName, ShellLink::kHasRelativePath,
                                     ShellLink::kHasWorkingDir, ShellLink::kHasArguments,
                                     ShellLink::kHasIconLocation};
constexpr size_t kMaxStringChars = 0xFFFF;

[[noreturn]] void Bad(const std::string& reason) {
  throw ShellLinkError("Acceso directo no válido: " + reason);
}

uint32_t GetU32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

uint16_t GetU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void SetU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A cursor over the file's bytes that refuses to read past their end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  size_t pos() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }
  std::string_view Take(size_t n, const char* what) {
    if (n > left()) Bad(std::string(what) + " incompleto");
    std::string_view s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  uint16_t U16(const char* what) { return GetU16(Take(2, what), 0); }
  uint32_t U32(const char* what) { return GetU32(Take(4, what), 0); }
  std::string_view Rest() { return Take(left(), "resto"); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Code-page bytes widened one to one (Latin-1).
std::u16string Widen(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

// The reverse of Widen; refuses a unit above 0xFF.
std::string Narrow(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (char16_t c : units) {
    if (c > 0xFF) Bad("el texto no cabe en la página de códigos del acceso directo");
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::u16string ReadUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(GetU16(bytes, i));
  return out;
}

void PutUtf16(std::string& out, std::u16string_view text) {
  for (char16_t c : text) PutU16(out, c);
}

// A NUL-terminated code-page string at `offset` inside `area`.
std::string_view CString(std::string_view area, uint32_t offset, const char* what) {
  if (offset >= area.size()) Bad(std::string(what) + " fuera de límites");
  size_t end = area.find('\0', offset);
  if (end == std::string_view::npos) Bad(std::string(what) + " sin terminar");
  return area.substr(offset, end - offset);
}

// A NUL-terminated UTF-16 string at `offset` inside `area`.
std::u16string WString(std::string_view area, uint32_t offset, const char* what) {
  if (offset >= area.size()) Bad(std::string(what) + " fuera de límites");
  std::u16string out;
  for (size_t i = offset;; i += 2) {
    if (i + 1 >= area.size()) Bad(std::string(what) + " sin terminar");
    char16_t c = GetU16(area, i);
    if (c == 0) return out;
    out.push_back(c);
  }
}

// A structure that starts with its own u32 size, at `offset` inside `area`.
std::string SizedStructure(std::string_view area, uint32_t offset, uint32_t min_size,
                           const char* what) {
  if (offset > area.size() || area.size() - offset < 4)
    Bad(std::string(what) + " fuera de límites");
  uint32_t size = GetU32(area, offset);
  if (size < min_size || size > area.size() - offset)
    Bad(std::string(what) + " de tamaño no válido");
  return std::string(area.substr(offset, size));
}

size_t LastSeparator(std::u16string_view path) {
  size_t a = path.rfind(u'\\');
  size_t b = path.rfind(u'/');
  if (a == std::u16string_view::npos) return b;
  if (b == std::u16string_view::npos) return a;
  return std::max(a, b);
}

// `path` with its file name replaced by `name`.
std::u16string WithFileName(std::u16string_view path, std::u16string_view name) {
  size_t sep = LastSeparator(path);
  std::u16string out(sep == std::u16string_view::npos ? std::u16string_view()
                                                      : path.substr(0, sep + 1));
  out += name;
  return out;
}

std::u16string FileNameOf(std::u16string_view path) {
  size_t sep = LastSeparator(path);
  return std::u16string(sep == std::u16string_view::npos ? path : path.substr(sep + 1));
}

// The two paths of an EnvironmentVariableDataBlock; each must end within its
// field.
std::u16string EnvAnsiTarget(std::string_view block) {
  return Widen(CString(block.substr(0, kEnvUnicodeOffset), kEnvAnsiOffset, "TargetAnsi"));
}
std::u16string EnvUnicodeTarget(std::string_view block) {
  return WString(block.substr(0, kEnvUnicodeOffset + kEnvUnicodeBytes), kEnvUnicodeOffset,
                 "TargetUnicode");
}

void ValidateIdList(std::string_view list) {
  size_t at = 0;
  for (;;) {
    if (list.size() - at < 2) Bad("lista de identificadores sin terminar");
    uint16_t size = GetU16(list, at);
    if (size == 0) {
      if (at + 2 != list.size()) Bad("lista de identificadores con datos de más");
      return;
    }
    if (size < 2 || size > list.size() - at) Bad("identificador de la lista fuera de límites");
    at += size;
  }
}

}  // namespace

ShellLink ShellLink::Parse(std::string_view bytes) {
  if (bytes.size() > kMaxFileSize) Bad("archivo demasiado grande");
  ShellLink link;
  Reader in(bytes);
  std::string_view header = in.Take(kHeaderSize, "encabezado");
  if (GetU32(header, 0) != kHeaderSize) Bad("tamaño de encabezado distinto de 0x4C");
  if (std::memcmp(header.data() + 4, kLinkClsid, sizeof kLinkClsid) != 0)
    Bad("identificador de clase desconocido");
  link.header_ = std::string(header);
  link.flags_ = GetU32(header, kFlagsOffset);

  if (link.flags_ & kHasLinkTargetIDList) {
    uint16_t size = in.U16("tamaño de la lista de identificadores");
    link.id_list_ = std::string(in.Take(size, "lista de identificadores"));
    ValidateIdList(link.id_list_);
  }
  if (link.flags_ & kHasLinkInfo) {
    if (in.left() < 4) Bad("LinkInfo incompleto");
    uint32_t size = GetU32(bytes, in.pos());
    link.link_info_ = ParseLinkInfo(in.Take(size, "LinkInfo"));
  }
  bool unicode = (link.flags_ & kIsUnicode) != 0;
  for (int i = 0; i < kStringCount; ++i) {
    if (!(link.flags_ & kStringFlags[i])) continue;
    uint16_t count = in.U16("largo de texto");
    std::string_view chars = in.Take(unicode ? size_t{count} * 2 : count, "texto");
    link.strings_[i] = unicode ? ReadUtf16(chars) : Widen(chars);
  }
  for (;;) {
    if (in.left() == 0) {
      link.had_terminal_block_ = false;  // tolerated: some writers stop here
      break;
    }
    uint32_t size = in.U32("bloque adicional");
    if (size < kTerminalBelow) break;
    if (size < 8 || size - 4 > in.left()) Bad("bloque adicional de tamaño no válido");
    std::string block;
    PutU32(block, size);
    block += in.Take(size - 4, "bloque adicional");
    uint32_t signature = GetU32(block, 4);
    if (signature == kEnvironmentSignature) {
      if (size != kEnvironmentBlockSize) Bad("bloque de variables de entorno de tamaño no válido");
      EnvAnsiTarget(block);
      EnvUnicodeTarget(block);
    }
    link.extra_.push_back({signature, std::move(block)});
  }
  link.trailer_ = std::string(in.Rest());
  return link;
}

ShellLink::LinkInfo ShellLink::ParseLinkInfo(std::string_view b) {
  LinkInfo info;
  if (b.size() < kLinkInfoShortHeader) Bad("LinkInfo incompleto");
  uint32_t header = GetU32(b, 4);
  if (header != kLinkInfoShortHeader && header < kLinkInfoLongHeader)
    Bad("LinkInfo con encabezado no válido");
  if (header > b.size()) Bad("LinkInfo con encabezado no válido");
  info.raw = std::string(b);
  info.flags = GetU32(b, 8);
  info.unicode_offsets = header >= kLinkInfoLongHeader;
  uint32_t volume_offset = GetU32(b, 12);
  uint32_t base_offset = GetU32(b, 16);
  uint32_t network_offset = GetU32(b, 20);
  uint32_t suffix_offset = GetU32(b, 24);
  if (info.flags & kVolumeIdAndLocalBasePath) {
    info.volume_id = SizedStructure(b, volume_offset, kMinVolumeIdSize, "VolumeID");
    info.local_base_path = Widen(CString(b, base_offset, "LocalBasePath"));
  }
  if (info.flags & kCommonNetworkRelativeLink) {
    info.network_link =
        SizedStructure(b, network_offset, kMinNetworkLinkSize, "CommonNetworkRelativeLink");
    uint32_t net_name_offset = GetU32(info.network_link, 8);
    info.net_name = std::string(CString(info.network_link, net_name_offset, "NetName"));
  }
  if (suffix_offset != 0) info.suffix = Widen(CString(b, suffix_offset, "CommonPathSuffix"));
  if (info.unicode_offsets) {
    uint32_t base_unicode = GetU32(b, 28);
    uint32_t suffix_unicode = GetU32(b, 32);
    if ((info.flags & kVolumeIdAndLocalBasePath) && base_unicode != 0)
      info.local_base_path_unicode = WString(b, base_unicode, "LocalBasePathUnicode");
    if (suffix_unicode != 0)
      info.suffix_unicode = WString(b, suffix_unicode, "CommonPathSuffixUnicode");
  }
  return info;
}

std::string ShellLink::SerializeLinkInfo(const LinkInfo& info) {
  if (!info.changed) return info.raw;
  bool local = (info.flags & kVolumeIdAndLocalBasePath) != 0;
  bool network = (info.flags & kCommonNetworkRelativeLink) != 0;
  uint32_t header = info.unicode_offsets ? kLinkInfoLongHeader : kLinkInfoShortHeader;
  std::string body;
  auto offset = [&] { return static_cast<uint32_t>(header + body.size()); };
  uint32_t volume_offset = 0, base_offset = 0, network_offset = 0, suffix_offset = 0;
  uint32_t base_unicode = 0, suffix_unicode = 0;
  if (local) {
    volume_offset = offset();
    body += info.volume_id;
    base_offset = offset();
    body += Narrow(info.local_base_path);
    body.push_back('\0');
  }
  if (network) {
    network_offset = offset();
    body += info.network_link;
  }
  suffix_offset = offset();
  body += Narrow(info.suffix);
  body.push_back('\0');
  if (info.unicode_offsets) {
    if (local && info.local_base_path_unicode) {
      base_unicode = offset();
      PutUtf16(body, *info.local_base_path_unicode);
      PutU16(body, 0);
    }
    if (info.suffix_unicode) {
      suffix_unicode = offset();
      PutUtf16(body, *info.suffix_unicode);
      PutU16(body, 0);
    }
  }
  std::string out;
  PutU32(out, static_cast<uint32_t>(header + body.size()));
  PutU32(out, header);
  PutU32(out, info.flags);
  PutU32(out, volume_offset);
  PutU32(out, base_offset);
  PutU32(out, network_offset);
  PutU32(out, suffix_offset);
  if (info.unicode_offsets) {
    PutU32(out, base_unicode);
    PutU32(out, suffix_unicode);
  }
  return out + body;
}

std::string ShellLink::Serialize() const {
  std::string out = header_;
  SetU32(out, kFlagsOffset, flags_);
  if (flags_ & kHasLinkTargetIDList) {
    PutU16(out, static_cast<uint16_t>(id_list_.size()));
    out += id_list_;
  }
  if (link_info_ && (flags_ & kHasLinkInfo)) out += SerializeLinkInfo(*link_info_);
  bool unicode = (flags_ & kIsUnicode) != 0;
  for (int i = 0; i < kStringCount; ++i) {
    if (!(flags_ & kStringFlags[i]) || !strings_[i]) continue;
    PutU16(out, static_cast<uint16_t>(strings_[i]->size()));
    if (unicode)
      PutUtf16(out, *strings_[i]);
    else
      out += Narrow(*strings_[i]);
  }
  for (const ExtraBlock& block : extra_) out += block.bytes;
  if (had_terminal_block_ || !extra_.empty() || !trailer_.empty()) PutU32(out, 0);
  return out + trailer_;
}

std::string ShellLink::TargetPath() const {
  if (link_info_) {
    const LinkInfo& info = *link_info_;
    const std::u16string& suffix = info.suffix_unicode ? *info.suffix_unicode : info.suffix;
    if (info.flags & kVolumeIdAndLocalBasePath) {
      const std::u16string& base =
          info.local_base_path_unicode ? *info.local_base_path_unicode : info.local_base_path;
      return Utf16ToUtf8(base + suffix);
    }
    if (info.flags & kCommonNetworkRelativeLink) {
      std::u16string share = Widen(info.net_name);
      if (!suffix.empty() && !share.empty() && share.back() != u'\\') share += u'\\';
      return Utf16ToUtf8(share + suffix);
    }
  }
  if (const ExtraBlock* env = FindBlock(kEnvironmentSignature)) {
    std::u16string wide = EnvUnicodeTarget(env->bytes);
    return Utf16ToUtf8(wide.empty() ? EnvAnsiTarget(env->bytes) : wide);
  }
  return "";
}

void ShellLink::SetTargetPath(std::string_view path) {
  std::u16string target = Utf8ToUtf16(path);
  std::u16string name = FileNameOf(target);
  ExtraBlock* env = FindBlock(kEnvironmentSignature);
  if (!link_info_ && !env) Bad("no guarda la ruta de su destino");
  if (link_info_) {
    LinkInfo info = *link_info_;
    if (info.flags & kVolumeIdAndLocalBasePath) {
      info.local_base_path = target;
      info.suffix.clear();
      if (info.local_base_path_unicode) info.local_base_path_unicode = target;
      if (info.suffix_unicode) info.suffix_unicode = u"";
    } else if (info.flags & kCommonNetworkRelativeLink) {
      std::u16string share = Widen(info.net_name);
      if (!share.empty() && share.back() != u'\\') share += u'\\';
      if (target.size() <= share.size() ||
          !EqualsNoCase(Utf16ToUtf8(target.substr(0, share.size())), Utf16ToUtf8(share)))
        Bad("el destino nuevo no está en el recurso de red del acceso directo");
      info.suffix = target.substr(share.size());
      if (info.suffix_unicode) info.suffix_unicode = info.suffix;
    } else {
      Bad("no guarda la ruta de su destino");
    }
    info.changed = true;
    Narrow(info.local_base_path);  // both must fit the code page
    Narrow(info.suffix);
    link_info_ = std::move(info);
  }
  if (env) {
    std::string& b = env->bytes;
    std::string narrow = Narrow(WithFileName(EnvAnsiTarget(b), name));
    std::u16string wide = EnvUnicodeTarget(b);
    std::u16string new_wide = wide.empty() ? u"" : WithFileName(wide, name);
    if (narrow.size() >= kEnvAnsiBytes || new_wide.size() * 2 >= kEnvUnicodeBytes)
      Bad("la ruta nueva no cabe en el bloque de variables de entorno");
    std::fill(b.begin() + kEnvAnsiOffset, b.begin() + kEnvUnicodeOffset + kEnvUnicodeBytes, '\0');
    std::copy(narrow.begin(), narrow.end(), b.begin() + kEnvAnsiOffset);
    std::string w;
    PutUtf16(w, new_wide);
    std::copy(w.begin(), w.end(), b.begin() + kEnvUnicodeOffset);
  }
  if (strings_[kRelativePath]) SetText(kRelativePath, WithFileName(*strings_[kRelativePath], name));
  flags_ &= ~kHasLinkTargetIDList;
  id_list_.clear();
  std::erase_if(extra_, [](const ExtraBlock& block) {
    for (uint32_t s : kDroppedWithIdList)
      if (block.signature == s) return true;
    return false;
  });
}

std::optional<std::string> ShellLink::Text(StringIndex index) const {
  if (!strings_[index]) return std::nullopt;
  return Utf16ToUtf8(*strings_[index]);
}

void ShellLink::SetText(StringIndex index, std::u16string text) {
  if (text.size() > kMaxStringChars) Bad("texto de más de 65535 caracteres");
  if (!(flags_ & kIsUnicode)) Narrow(text);
  strings_[index] = std::move(text);
  flags_ |= kStringFlags[index];
}

void ShellLink::SetArguments(std::string_view arguments) {
  SetText(kArguments, Utf8ToUtf16(arguments));
}

ShellLink::ExtraBlock* ShellLink::FindBlock(uint32_t signature) {
  for (ExtraBlock& block : extra_)
    if (block.signature == signature) return &block;
  return nullptr;
}

const ShellLink::ExtraBlock* ShellLink::FindBlock(uint32_t signature) const {
  for (const ExtraBlock& block : extra_)
    if (block.signature == signature) return &block;
  return nullptr;
}

}  // namespace orvex
