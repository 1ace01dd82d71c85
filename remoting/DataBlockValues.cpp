#include "remoting/DataBlockValues.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/data/recordset.h"
#include "platform/data/recordset_persist.h"
#include "platform/text.h"

namespace orvex {

namespace {

// Raw sizes by variant type 0..19; 0 where the type has no raw body.
constexpr uint32_t kRawSize[20] = {0, 0, 2, 4, 4, 8, 8, 8, 0, 0, 4, 2, 0, 0, 0, 0, 1, 1, 2, 4};

bool IsRawType(uint16_t vt) {
  return (vt >= VT_I2 && vt <= VT_DATE) || vt == VT_ERROR || vt == VT_BOOL || (vt >= VT_I1 && vt <= VT_UI4);
}

// Element types whose arrays travel as one raw block.
bool IsBlockElementType(uint16_t vt) { return IsRawType(vt) && vt != VT_ERROR; }

// Element types an array may have on the wire.
bool IsArrayElementType(uint16_t vt) {
  return IsRawType(vt) || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_VARIANT;
}

[[noreturn]] void Unsupported(uint32_t type_word) { throw EInterpreterError(UnsupportedTypeText(type_word)); }
[[noreturn]] void BadPacket() { throw EDataBlockError(kInvalidDataPacket); }

void PutWord(TDataBlock& block, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  block.Write(bytes, 4);
}

uint32_t TakeWord(TDataBlock& block) {
  uint8_t bytes[4];
  block.ReadExact(bytes, 4);
  return GetU32(bytes);
}

int32_t TakeInt(TDataBlock& block) { return static_cast<int32_t>(TakeWord(block)); }

// The raw bits of a fixed-size value, little-endian in the low bytes.
uint64_t RawBits(const Variant& v, uint16_t vt) {
  switch (vt) {
    case VT_R4: return std::bit_cast<uint32_t>(static_cast<float>(v.ToDouble()));
    case VT_R8: return std::bit_cast<uint64_t>(v.ToDouble());
    case VT_DATE: return std::bit_cast<uint64_t>(v.ToDate());
    case VT_CY: return static_cast<uint64_t>(v.ToCurrency());
    case VT_ERROR: return static_cast<uint32_t>(v.ToError());
    case VT_BOOL: return v.ToBool() ? 0xFFFF : 0;
    default: return static_cast<uint64_t>(v.ToInt64());
  }
}

Variant FromBits(uint16_t vt, uint64_t bits) {
  switch (vt) {
    case VT_I2: return Variant::I2(static_cast<int16_t>(bits));
    case VT_I4: return Variant::I4(static_cast<int32_t>(bits));
    case VT_R4: return Variant::R4(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    case VT_R8: return Variant::R8(std::bit_cast<double>(bits));
    case VT_CY: return Variant::Currency(static_cast<int64_t>(bits));
    case VT_DATE: return Variant::Date(std::bit_cast<double>(bits));
    case VT_ERROR: return Variant::Error(static_cast<int32_t>(bits));
    case VT_BOOL: return Variant::Bool(static_cast<uint16_t>(bits) != 0);
    case VT_I1: return Variant::I1(static_cast<int8_t>(bits));
    case VT_UI1: return Variant::UI1(static_cast<uint8_t>(bits));
    case VT_UI2: return Variant::UI2(static_cast<uint16_t>(bits));
    default: return Variant::UI4(static_cast<uint32_t>(bits));
  }
}

void PutRaw(TDataBlock& block, const Variant& v, uint16_t vt) {
  uint64_t bits = RawBits(v, vt);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  block.Write(bytes, kRawSize[vt]);
}

Variant TakeRaw(TDataBlock& block, uint16_t vt) {
  uint8_t bytes[8] = {};
  block.ReadExact(bytes, kRawSize[vt]);
  uint64_t bits = 0;
  for (uint32_t i = 0; i < kRawSize[vt]; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return FromBits(vt, bits);
}

void PutText(TDataBlock& block, const std::u16string& text) {
  PutWord(block, static_cast<uint32_t>(text.size()));
  block.Reserve(text.size() * 2);
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  block.Write(bytes.data(), bytes.size());
}

// Takes `bytes` more of the block's decode account; throws when that passes
// `bound`.
void Charge(TDataBlock& block, uint64_t bytes, uint64_t bound) {
  size_t& charged = block.DecodeCharge();
  if (bytes > bound || charged > bound - bytes) throw EDataBlockError(DecodeLimitText(bound));
  charged += static_cast<size_t>(bytes);
}

std::u16string TakeText(TDataBlock& block, uint64_t bound) {
  int32_t count = TakeInt(block);
  if (count < 0 || static_cast<uint64_t>(count) * 2 > block.Remaining()) BadPacket();
  Charge(block, static_cast<uint64_t>(count) * 2 + 2, bound);
  std::u16string text(static_cast<size_t>(count), u'\0');
  block.ReadExact(text.data(), text.size() * 2);
  if constexpr (std::endian::native == std::endian::big) {
    for (char16_t& c : text) c = static_cast<char16_t>((c >> 8) | (c << 8));
  }
  return text;
}

// Visits the storage offsets of `array` in wire order (last dimension fastest).
template <typename Fn>
void ForEachInWireOrder(const std::vector<SafeArray::Bound>& bounds, size_t total, Fn fn) {
  if (total == 0) return;
  size_t dims = bounds.size();
  std::vector<size_t> stride(dims, 1);
  for (size_t d = 1; d < dims; ++d) stride[d] = stride[d - 1] * bounds[d - 1].count;
  std::vector<uint32_t> index(dims, 0);
  for (size_t n = 0; n < total; ++n) {
    size_t offset = 0;
    for (size_t d = 0; d < dims; ++d) offset += index[d] * stride[d];
    fn(offset);
    for (size_t d = dims; d-- > 0;) {
      if (++index[d] < bounds[d].count) break;
      index[d] = 0;
    }
  }
}

class Codec {
 public:
  Codec(TDataBlock& block, IObjectResolver& objects, const ValueCodecOptions& options)
      : block_(block),
        objects_(objects),
        options_(options),
        bound_(options.limits.value_or(CurrentDecodeLimits()).BoundFor(block.GetSize())) {}

  void Write(const Variant& value, uint16_t extra_flags, int depth) {
    if (depth > kMaxValueDepth) throw EInterpreterError("Valor demasiado anidado para enviarlo");
    if (value.IsByRef()) {
      PutWord(block_, VT_BYREF);
      Write(value.Deref(), 0, depth + 1);
      return;
    }
    uint16_t vt = value.vt();
    uint32_t word = vt | extra_flags;
    if (value.IsArray()) return WriteArray(value.Array(), word, depth);
    if (vt == VT_EMPTY || vt == VT_NULL) return PutWord(block_, word);
    if (vt == VT_BSTR) {
      PutWord(block_, word);
      return PutText(block_, value.ToWideText());
    }
    if (vt == VT_DISPATCH) return WriteObject(value.ToDispatch(), word, depth);
    if (IsRawType(vt)) {
      PutWord(block_, word);
      return PutRaw(block_, value, vt);
    }
    Unsupported(word);
  }

  ReadValueResult Read(int depth) {
    if (depth > kMaxValueDepth) BadPacket();
    Charge(block_, sizeof(Variant), bound_);
    ReadValueResult result;
    uint32_t word = TakeWord(block_);
    if (word == VT_BYREF) {
      ReadValueResult inner = Read(depth + 1);
      if (inner.by_ref) BadPacket();
      result.value = std::move(inner.value);
      result.by_ref = result.by_ref_variant = true;
      result.type = result.value.vt();
      return result;
    }
    if ((word & VT_BYREF) != 0) {
      // Only plain values and arrays travel by reference; a by-reference
      // object or variant other than the 0x4000 form is not carried.
      uint32_t base = word & ~uint32_t{VT_BYREF};
      if (base == VT_DISPATCH || base == VT_VARIANT || base > (VT_ARRAY | VT_TYPEMASK)) Unsupported(word);
      result.by_ref = true;
      word = base;
    }
    result.type = static_cast<uint16_t>(word);
    result.value = ReadBody(word, result.by_ref ? word | VT_BYREF : word, depth);
    return result;
  }

 private:
  void WriteObject(const DispatchPtr& object, uint32_t word, int depth) {
    if ((word & VT_BYREF) != 0) Unsupported(word);
    if (object == nullptr) return WriteBytes(word, kNilRecordset);
    if (auto* recordset = dynamic_cast<const Recordset*>(object.get())) {
      // By value, as a tablegram: what the application servers send and open.
      return WriteBytes(word, SaveRecordset(*recordset, RecordsetFormat::kAdtg));
    }
    if (auto* record = dynamic_cast<const RecordValue*>(object.get())) {
      if (!options_.local_extensions) Unsupported(VT_RECORD);
      return WriteRecord(*record, depth);
    }
    if (options_.local_extensions) {
      if (std::optional<int32_t> index = objects_.PeerIndexOf(*object)) {
        PutWord(block_, word | kOwnObjectFlag);
        PutWord(block_, 4);
        return PutWord(block_, static_cast<uint32_t>(*index));
      }
    }
    if (options_.refuse_local_objects) {
      throw EInterpreterError("Esta conexión no admite pasar objetos locales (" + object->ClassName() + ")");
    }
    int32_t index = objects_.StoreObject(object);
    PutWord(block_, word);
    PutWord(block_, 4);
    PutWord(block_, static_cast<uint32_t>(index));
  }

  void WriteBytes(uint32_t word, std::string_view bytes) {
    if (bytes.size() > INT32_MAX) throw EInterpreterError("Valor demasiado grande para enviarlo");
    PutWord(block_, word);
    PutWord(block_, static_cast<uint32_t>(bytes.size()));
    block_.Write(bytes.data(), bytes.size());
  }

  void WriteRecord(const RecordValue& record, int depth) {
    PutWord(block_, VT_RECORD);
    PutText(block_, Utf8ToUtf16(record.TypeName()));
    PutWord(block_, static_cast<uint32_t>(record.Fields().size()));
    for (const auto& [name, value] : record.Fields()) {
      PutText(block_, Utf8ToUtf16(name));
      Write(value, 0, depth + 1);
    }
  }

  void WriteArray(const SafeArray& array, uint32_t word, int depth) {
    uint16_t element = array.element_type;
    if (!IsArrayElementType(element)) Unsupported(word);
    PutWord(block_, word);
    PutWord(block_, static_cast<uint32_t>(array.bounds.size()));
    for (const auto& b : array.bounds) PutWord(block_, static_cast<uint32_t>(b.lbound));
    for (const auto& b : array.bounds) {
      PutWord(block_, static_cast<uint32_t>(static_cast<int64_t>(b.lbound) + b.count - 1));
    }
    if (IsBlockElementType(element)) {
      uint64_t bytes = static_cast<uint64_t>(kRawSize[element]) * array.Count();
      if (bytes > INT32_MAX) throw EInterpreterError("Valor demasiado grande para enviarlo");
      PutWord(block_, static_cast<uint32_t>(bytes));
      if (element == VT_UI1) {
        block_.Write(array.bytes.data(), array.bytes.size());
        return;
      }
      block_.Reserve(bytes);
      for (const Variant& v : array.elements) PutRaw(block_, v, element);
      return;
    }
    ForEachInWireOrder(array.bounds, array.elements.size(),
                       [&](size_t offset) { Write(array.elements[offset], 0, depth + 1); });
  }

  // `word` without the by-reference flag; `as_sent` names the type in errors.
  Variant ReadBody(uint32_t word, uint32_t as_sent, int depth) {
    if ((word & VT_ARRAY) != 0) return ReadArray(word, as_sent, depth);
    if (options_.local_extensions && word == (kOwnObjectFlag | VT_DISPATCH)) return ReadOwnObject();
    if (options_.local_extensions && word == VT_RECORD) return ReadRecord(depth);
    if (word > VT_TYPEMASK) Unsupported(as_sent);
    uint16_t vt = static_cast<uint16_t>(word);
    if (vt == VT_EMPTY) return Variant();
    if (vt == VT_NULL) return Variant::Null();
    if (vt == VT_BSTR) return Variant(TakeText(block_, bound_));
    if (vt == VT_DISPATCH) return ReadObject();
    if (vt < 20 && IsRawType(vt)) return TakeRaw(block_, vt);
    Unsupported(as_sent);
  }

  Variant ReadObject() {
    int32_t length = TakeInt(block_);
    if (length < 0) BadPacket();
    if (length <= 4) return Variant::Dispatch(objects_.MakeProxy(TakeInt(block_)));
    if (static_cast<uint64_t>(length) > block_.Remaining()) BadPacket();
    Charge(block_, static_cast<uint64_t>(length), bound_);
    std::string bytes(static_cast<size_t>(length), '\0');
    block_.ReadExact(bytes.data(), bytes.size());
    if (bytes == kNilRecordset) return Variant::Dispatch(nullptr);
    // A tablegram from a server, or the XML form that earlier builds of ours sent.
    auto recordset = std::make_shared<Recordset>(OpenRecordset(bytes));
    ChargeRecordset(*recordset);
    return Variant::Dispatch(std::move(recordset));
  }

  Variant ReadOwnObject() {
    if (TakeInt(block_) != 4) BadPacket();
    return Variant::Dispatch(objects_.LocalObject(TakeInt(block_)));
  }

  Variant ReadRecord(int depth) {
    auto record = std::make_shared<RecordValue>(Utf16ToUtf8(TakeText(block_, bound_)));
    int32_t count = TakeInt(block_);
    // Each field takes at least a name count and a type word.
    if (count < 0 || static_cast<uint64_t>(count) * 8 > block_.Remaining()) BadPacket();
    for (int32_t i = 0; i < count; ++i) {
      std::string name = Utf16ToUtf8(TakeText(block_, bound_));
      Charge(block_, RecordValue::kFieldOverhead + name.size(), bound_);
      ReadValueResult field = Read(depth + 1);
      if (field.by_ref) BadPacket();
      record->Set(name, std::move(field.value));
    }
    return Variant::Dispatch(std::move(record));
  }

  // What a decoded recordset holds, at the size of its values; its text was
  // charged with its bytes.
  void ChargeRecordset(const Recordset& recordset) {
    uint64_t values = static_cast<uint64_t>(recordset.RecordCount()) * recordset.FieldCount();
    Charge(block_, values * sizeof(Variant), bound_);
  }

  Variant ReadArray(uint32_t word, uint32_t as_sent, int depth) {
    uint32_t element_word = word & ~uint32_t{VT_ARRAY};
    if (element_word > VT_TYPEMASK || !IsArrayElementType(static_cast<uint16_t>(element_word))) {
      Unsupported(as_sent);
    }
    uint16_t element = static_cast<uint16_t>(element_word);
    int32_t dims = TakeInt(block_);
    if (dims <= 0 || static_cast<uint64_t>(dims) * 8 > block_.Remaining()) BadPacket();
    std::vector<int32_t> low(static_cast<size_t>(dims)), high(static_cast<size_t>(dims));
    for (auto& l : low) l = TakeInt(block_);
    for (auto& h : high) h = TakeInt(block_);
    bool raw_block = IsBlockElementType(element);
    // Every element takes at least one byte of a raw block or a 4-byte type
    // word, so no honest array has more elements than that allows.
    uint64_t limit = raw_block ? block_.Remaining() : block_.Remaining() / 4;
    std::vector<std::pair<int32_t, uint32_t>> bounds;
    uint64_t total = 1;
    for (size_t d = 0; d < low.size(); ++d) {
      int64_t count = static_cast<int64_t>(high[d]) - low[d] + 1;
      if (count < 0 || static_cast<uint64_t>(count) > limit) BadPacket();
      total *= static_cast<uint64_t>(count);
      if (total > limit) BadPacket();
      bounds.emplace_back(low[d], static_cast<uint32_t>(count));
    }
    if (raw_block) {
      // The byte count is checked against what is really there, and the
      // memory against the bound, before the array is made.
      uint32_t bytes = TakeWord(block_);
      if (bytes != total * kRawSize[element] || bytes > block_.Remaining()) BadPacket();
      Charge(block_, element == VT_UI1 ? total : total * sizeof(Variant), bound_);
      Variant result = Variant::Array(element, bounds);
      SafeArray& array = result.MutableArray();
      if (element == VT_UI1) {
        block_.ReadExact(array.bytes.data(), array.bytes.size());
      } else {
        for (Variant& v : array.elements) v = TakeRaw(block_, element);
      }
      return result;
    }
    // Elements are kept as they are read, never reserved from the counts.
    std::vector<Variant> wire;
    for (uint64_t n = 0; n < total; ++n) {
      // The vector's spare room is charged with each element.
      Charge(block_, sizeof(Variant), bound_);
      ReadValueResult item = Read(depth + 1);
      if (item.by_ref) BadPacket();
      if (element != VT_VARIANT && item.value.vt() != element) BadPacket();
      wire.push_back(std::move(item.value));
    }
    std::vector<std::pair<int32_t, uint32_t>> empty;
    for (const auto& [low_bound, count] : bounds) empty.emplace_back(low_bound, 0);
    Variant result = Variant::Array(element, empty);
    SafeArray& array = result.MutableArray();
    for (size_t d = 0; d < bounds.size(); ++d) array.bounds[d].count = bounds[d].second;
    if (bounds.size() == 1) {
      array.elements = std::move(wire);
      return result;
    }
    Charge(block_, total * sizeof(Variant), bound_);
    array.elements.resize(wire.size());
    size_t next = 0;
    ForEachInWireOrder(array.bounds, wire.size(),
                       [&](size_t offset) { array.elements[offset] = std::move(wire[next++]); });
    return result;
  }

  TDataBlock& block_;
  IObjectResolver& objects_;
  const ValueCodecOptions& options_;
  uint64_t bound_;
};

std::mutex limits_mutex;
DecodeLimits limits;

}  // namespace

uint64_t DecodeLimits::BoundFor(size_t payload) const {
  uint64_t scaled = static_cast<uint64_t>(payload) * per_block_byte;
  return std::min(std::max(scaled, floor), cap);
}

DecodeLimits CurrentDecodeLimits() {
  std::lock_guard lock(limits_mutex);
  return limits;
}

void SetDecodeLimits(const DecodeLimits& new_limits) {
  std::lock_guard lock(limits_mutex);
  limits = new_limits;
}

std::string DecodeLimitText(uint64_t bound) {
  return "Bloque demasiado costoso de leer: sus valores ocuparían más de " +
         std::to_string(bound) + " bytes de memoria";
}

std::string UnsupportedTypeText(uint32_t type_word) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X", type_word);
  return std::string("Unsupported variant type: ") + hex;
}

std::optional<size_t> RecordValue::IndexOf(std::string_view name) const {
  auto it = index_.find(ToUpper(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void RecordValue::Set(std::string_view name, Variant value) {
  if (std::optional<size_t> at = IndexOf(name)) {
    fields_[*at].second = std::move(value);
    return;
  }
  index_.emplace(ToUpper(name), fields_.size());
  fields_.emplace_back(std::string(name), std::move(value));
}

const Variant* RecordValue::Find(std::string_view name) const {
  std::optional<size_t> at = IndexOf(name);
  return at ? &fields_[*at].second : nullptr;
}

int32_t RecordValue::GetIDOfName(std::string_view name) const {
  std::optional<size_t> at = IndexOf(name);
  return at ? static_cast<int32_t>(*at + 1) : -1;
}

Variant RecordValue::Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) {
  if (dispid < 1 || static_cast<size_t>(dispid) > fields_.size()) {
    throw VariantError("Miembro desconocido en el registro " + type_name_ + ": " + std::to_string(dispid));
  }
  Variant& field = fields_[static_cast<size_t>(dispid) - 1].second;
  if ((flags & DISPATCH_PROPERTYPUT) != 0 && !args.empty()) {
    field = args.back().Deref();
    return Variant();
  }
  return field;
}

void WriteValue(TDataBlock& block, const Variant& value, IObjectResolver& objects,
                const ValueCodecOptions& options, uint16_t extra_flags) {
  Codec(block, objects, options).Write(value, extra_flags, 0);
}

ReadValueResult ReadValue(TDataBlock& block, IObjectResolver& objects, const ValueCodecOptions& options) {
  return Codec(block, objects, options).Read(0);
}

}  // namespace orvex
