// Value encoding of the socket message protocol. Every value starts with a
// 4-byte LE type word: the low 12 bits are the variant type, 0x2000 marks an
// array, 0x4000 a by-reference value. Bodies:
//
//   0 empty, 1 null     nothing
//   8 string            4-byte character count n, n UTF-16LE code units
//   9 object            4-byte length L; L <= 4: a 4-byte object index in
//                       the sender's object table; L > 4: L bytes, either
//                       "NIL_Velmo_Recordset:" (the nil object) or a
//                       recordset persisted as a tablegram (ADTG); the XML
//                       rowset form is read too
//   0x4000 exactly      a by-reference variant: the referenced value follows
//                       as a complete value of its own
//   2-7, 10, 11, 16-19  the raw little-endian value: 2, 4, 4, 8, 8, 8, 4,
//                       2 (0 or -1), 1, 1, 2, 4 bytes
//   arrays              type word, 4-byte dimension count d, d low bounds,
//                       d high bounds; element types 2-7, 11, 16-19: a 4-byte
//                       byte count and the elements as one raw block (first
//                       dimension fastest, as they lie in memory); any other
//                       element type: each element as a complete value, last
//                       dimension fastest
//
// Types 12 (not by reference), 13, 14 (decimal, which would lose its value),
// 15 and above 19, and a by-reference object, are refused with
// EInterpreterError "Unsupported variant type: %s" (the type word as 4
// hexadecimal digits).
//
// Extensions of the local channel (AF_UNIX between our own programs), which
// are refused as unsupported types on TCP:
//
//   0x0024 record       a structured value (RecordValue): type name as a
//                       string body (count + UTF-16), 4-byte field count,
//                       then per field its name as a string body and its
//                       value as a complete value
//   0x8009 own object   4-byte length 4 and the index of an object in the
//                       RECEIVER's object table: a proxy passed back to the
//                       side that owns the object arrives as the original
//
// The third extension, objects by reference that call back, keeps the wire
// form of type 9 with an index: on the local channel both ends serve the
// other's requests while they wait, so the receiver of such a reference may
// call it back. The TCP client is synchronous: it never executes requests of
// the server and so refuses to hand out local objects
// (ValueCodecOptions::refuse_local_objects).
//
// Reading checks every count, length and bound against what remains of the
// block and the nesting depth against a limit; a value that lies about its
// size throws EDataBlockError "Invalid data packet" before anything is
// allocated for it. Nothing is reserved from a count before the elements
// that fill it have been read, byte arrays decode to one compact buffer, and
// the memory the values of one block take is bounded (DecodeLimits): a block
// that would take more is refused with EDataBlockError
// DecodeLimitText(bound) before the allocation that would pass it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remoting/DataBlock.h"
#include "platform/data/variant.h"

namespace orvex {

class EInterpreterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint16_t VT_RECORD = 0x0024;
constexpr uint16_t kOwnObjectFlag = 0x8000;
inline constexpr std::string_view kNilRecordset = "NIL_Velmo_Recordset:";
// Values nested deeper than this (arrays of variants, records, by-reference
// variants) are refused.
constexpr int kMaxValueDepth = 16;

// A record: a structured value of named fields that travels by value on the
// local channel. Its fields are properties by name (dispatch ID = position
// + 1), so late-bound callers read them as they read an object's.
class RecordValue : public IDispatchObject {
 public:
  explicit RecordValue(std::string type_name = "") : type_name_(std::move(type_name)) {}
  std::string ClassName() const override { return "Record"; }
  const std::string& TypeName() const { return type_name_; }

  // Sets field `name` (without case), adding it at the end when new.
  void Set(std::string_view name, Variant value);
  // The value of field `name`, or nullptr.
  const Variant* Find(std::string_view name) const;
  const std::vector<std::pair<std::string, Variant>>& Fields() const { return fields_; }
  // Memory the record takes beyond its own object, for the decoder's account.
  static constexpr size_t kFieldOverhead = 2 * sizeof(std::pair<std::string, Variant>) + 64;

  int32_t GetIDOfName(std::string_view name) const override;
  // DISPATCH_PROPERTYGET returns the field; DISPATCH_PROPERTYPUT stores its
  // last argument. Throws VariantError for an unknown dispatch ID.
  Variant Invoke(int32_t dispid, uint16_t flags, std::vector<Variant>& args) override;

 private:
  std::optional<size_t> IndexOf(std::string_view name) const;

  std::string type_name_;
  std::vector<std::pair<std::string, Variant>> fields_;
  // Field positions by upper-case name, so a record of many fields is built
  // and read in linear time.
  std::unordered_map<std::string, size_t> index_;
};

// What the value codec needs from the interpreter for objects.
class IObjectResolver {
 public:
  virtual ~IObjectResolver() = default;
  // Stores a local object in the object table; returns its index.
  virtual int32_t StoreObject(const DispatchPtr& object) = 0;
  // The peer's index when `object` is a live proxy of this side for an object
  // of the peer; nullopt otherwise.
  virtual std::optional<int32_t> PeerIndexOf(const IDispatchObject& object) = 0;
  // A new proxy for the peer's object `index`.
  virtual DispatchPtr MakeProxy(int32_t index) = 0;
  // The local object at `index`; throws EInterpreterError when the slot is
  // empty or out of the table.
  virtual DispatchPtr LocalObject(int32_t index) = 0;
};

// The memory the values read from one block may take: `per_block_byte`
// times the block's payload (at least `floor`), and never more than `cap`.
// The defaults come from measuring dense legitimate blocks (arrays of
// one-byte values, arrays of empty variants, records of one-letter fields,
// recordsets of narrow and null columns; bench/remoting_bench.cpp reports
// each one's ratio), the densest about 56 bytes of memory per block byte,
// with twofold headroom.
struct DecodeLimits {
  uint32_t per_block_byte = 112;
  uint64_t floor = 1u << 20;
  uint64_t cap = uint64_t{1} << 30;

  uint64_t BoundFor(size_t payload) const;
};

// The process's limits (a setting); safe from any thread.
DecodeLimits CurrentDecodeLimits();
void SetDecodeLimits(const DecodeLimits& limits);
// "Bloque demasiado costoso de leer: sus valores ocuparían más de <n> bytes
// de memoria"
std::string DecodeLimitText(uint64_t bound);

struct ValueCodecOptions {
  // Unset: the process's limits.
  std::optional<DecodeLimits> limits;
  // The three extensions of the local channel.
  bool local_extensions = false;
  // Refuse to hand out local objects: the peer could never call them, since
  // this side never executes requests of its peer.
  bool refuse_local_objects = false;
};

struct ReadValueResult {
  Variant value;
  bool by_ref = false;          // the type word had 0x4000
  bool by_ref_variant = false;  // the type word was exactly 0x4000
  uint16_t type = VT_EMPTY;     // the type word without 0x4000
};

// Appends `value` at the block's write cursor. A by-reference value is
// written as a by-reference variant (0x4000, then the value it points to).
// `extra_flags` is ORed into the type word (0x4000 to answer a typed
// by-reference argument in its own form).
void WriteValue(TDataBlock& block, const Variant& value, IObjectResolver& objects,
                const ValueCodecOptions& options, uint16_t extra_flags = 0);
// Reads one value at the block's read cursor.
ReadValueResult ReadValue(TDataBlock& block, IObjectResolver& objects,
                          const ValueCodecOptions& options);

// "Unsupported variant type: XXXX"
std::string UnsupportedTypeText(uint32_t type_word);

}  // namespace orvex
