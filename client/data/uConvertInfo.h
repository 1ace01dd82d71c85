// The generic converter between lists of objects and result variants.
//
// A result variant is a two-dimensional array of variants: the first
// dimension runs over the property positions (0 to the highest position
// described), the second over the objects (0 to N - 1); cell [p, i] holds
// property p of object i. A list with no objects gives an empty variant
// instead of an array. Cells by property kind:
//
//   integer, enumeration      integer (VT_I4)
//   char, wide char           text of one character
//   float                     double
//   string                    text
//   variant                   the value itself
//   list (class TList)        a nested result variant of the list's objects,
//                             by the item class's own positions; empty when
//                             the list is absent or has no objects
//   string list               one-dimensional array of texts [0..count-1];
//                             null when the list is empty
//   any other object          not written (the cell stays empty)
//
// C++ has no run-time list of an object's properties, so each class gives
// one: a TClassInfo with its properties in published order (a property's
// position is its place in that table), each with its kind and a getter and
// a setter. The helpers below build the entries from member pointers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/variant.h"

namespace orvex {

// A value that is not a result variant, or a property name with a blank.
class TConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TPropKind {
  kInteger, kEnumeration, kChar, kWChar, kFloat, kString, kVariant,
  kList,        // an object of class TList: a list of objects of item_class
  kStringList,  // an object of class TStringList
  kObject,      // any other object: never converted
  kInterface,   // an interface: read back as the object (a dispatch value)
};

class TPublishedObject;
struct TClassInfo;

// One published property.
struct TPropInfo {
  std::string name;
  TPropKind kind = TPropKind::kInteger;
  // Simple kinds: the value in its cell form (see above) and back; the
  // setter receives the cell already converted to that form.
  std::function<Variant(const TPublishedObject&)> get;
  std::function<void(TPublishedObject&, const Variant&)> set;
  // kList: the class of the items, the items (nullopt: no list) and a
  // setter that takes a new list of objects made from item_class.
  const TClassInfo& (*item_class)() = nullptr;
  std::function<std::optional<std::vector<const TPublishedObject*>>(const TPublishedObject&)> get_list;
  std::function<void(TPublishedObject&, std::vector<std::unique_ptr<TPublishedObject>>)> set_list;
  // kStringList.
  std::function<std::vector<std::string>(const TPublishedObject&)> get_strings;
  std::function<void(TPublishedObject&, std::vector<std::string>)> set_strings;
};

// A class with published properties: its name, a factory and its
// properties in published order.
struct TClassInfo {
  std::string name;
  std::function<std::unique_ptr<TPublishedObject>()> create;
  std::vector<TPropInfo> properties;
};

// The base of objects that the converter handles.
class TPublishedObject {
 public:
  virtual ~TPublishedObject() = default;
  virtual const TClassInfo& ClassInfo() const = 0;
  // The published method "Initialize", which the converter calls on every
  // object it creates; the base has none and does nothing.
  virtual void Initialize() {}
};

// Property access by name (without regard to case) and kind.
class TObjectController {
 public:
  TObjectController() = delete;

  // The property `name` of `cls`, or nullptr.
  static const TPropInfo* Find(const TClassInfo& cls, std::string_view name);
  // The cell of a simple property (empty for kObject and kInterface); may
  // throw when the getter fails.
  static Variant Read(const TPublishedObject& object, const TPropInfo& prop);
  // Writes a cell to a simple property through its kind: integers, the
  // first character of a text to chars, doubles, texts, variants, a
  // dispatch value to an interface. Throws (VariantError, TConvertError)
  // when the cell does not convert; the object is then unchanged.
  static void Write(TPublishedObject& object, const TPropInfo& prop, const Variant& cell);
};

// The array of a result variant, read or built cell by cell.
class TVarArray {
 public:
  // A new array [0..positions-1, 0..objects-1] of empty cells; both counts
  // must be positive.
  TVarArray(int32_t positions, int32_t objects);
  // The array of `value` (by reference values are followed). Throws
  // TConvertError "El valor recibido no es un arreglo de resultados
  // (<type name>)" unless it is a two-dimensional array.
  static TVarArray Of(const Variant& value);

  int32_t LowObject() const;
  int32_t HighObject() const;
  // Cell [position, object]; nullptr when out of the array's bounds.
  const Variant* Cell(int32_t position, int32_t object) const;
  void SetCell(int32_t position, int32_t object, const Variant& value);
  const Variant& Value() const { return value_; }

 private:
  explicit TVarArray(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// A converter description: the class of the objects, a name (empty at the
// top, else the parent property that holds the nested list, such as
// "StackErrors"), the described property names (kept in upper case) with
// their positions, and nested descriptions for list properties.
class TAbstractConvertInfo {
 public:
  TAbstractConvertInfo(const TClassInfo& cls, std::string name);
  virtual ~TAbstractConvertInfo() = default;
  TAbstractConvertInfo(const TAbstractConvertInfo&) = delete;
  TAbstractConvertInfo& operator=(const TAbstractConvertInfo&) = delete;

  const TClassInfo& Class() const { return *class_; }
  const std::string& Name() const { return name_; }

  // Describes property `name` at `position`. Throws TConvertError "El nombre
  // de la propiedad (<name>) no puede contener espacios" for a name with a
  // blank; a name described again takes the new position.
  void AddProperty(std::string_view name, int32_t position);
  // -1 when `name` is not described.
  int32_t PositionOf(std::string_view name) const;
  // Highest described position + 1.
  int32_t PositionCount() const;
  // The described names (upper case) with their positions, in the order added.
  const std::vector<std::pair<std::string, int32_t>>& Properties() const { return properties_; }

  void AddNested(std::unique_ptr<TAbstractConvertInfo> nested);
  const std::vector<std::unique_ptr<TAbstractConvertInfo>>& Nested() const { return nested_; }
  // A nested description is of the list kind when the parent property is a
  // TList (kList), of the single-object kind otherwise.
  bool IsListKind() const { return list_kind_; }
  void SetListKind(bool list_kind) { list_kind_ = list_kind; }

  // Objects -> data and back, in the form of the concrete description.
  virtual Variant ObjectsToData(const std::vector<const TPublishedObject*>& objects) const = 0;
  virtual std::vector<std::unique_ptr<TPublishedObject>> DataToObjects(const Variant& data) const = 0;

 private:
  const TClassInfo* class_;
  std::string name_;
  std::vector<std::pair<std::string, int32_t>> properties_;
  std::vector<std::unique_ptr<TAbstractConvertInfo>> nested_;
  bool list_kind_ = false;
};

// The variant-array form of the converter.
class TConvertInfo : public TAbstractConvertInfo {
 public:
  // The description of `cls`: every published property at its place in the
  // class's table, and for each list property a nested description of its
  // item class named after the property.
  explicit TConvertInfo(const TClassInfo& cls, std::string name = "");

  // The result variant of `objects`; empty when there are none. A property
  // that cannot be read leaves its cell empty.
  Variant ObjectsToData(const std::vector<const TPublishedObject*>& objects) const override;
  // One new object per column (empty variant: none), each initialised and
  // then given every described property whose cell is neither empty nor
  // null; a property that cannot be set is skipped. Throws TConvertError
  // when `data` is neither empty nor a two-dimensional array.
  std::vector<std::unique_ptr<TPublishedObject>> DataToObjects(const Variant& data) const override;

 private:
  void ReadColumn(const TVarArray& array, int32_t column, TPublishedObject& object) const;
};

// ---- Property table entries from member pointers.

inline TPropInfo MakeProperty(std::string name, TPropKind kind) {
  TPropInfo p;
  p.name = std::move(name);
  p.kind = kind;
  return p;
}

template <class C>
TPropInfo IntegerProperty(std::string name, int32_t C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kInteger);
  p.get = [field](const TPublishedObject& o) { return Variant(static_cast<const C&>(o).*field); };
  p.set = [field](TPublishedObject& o, const Variant& v) { static_cast<C&>(o).*field = v.ToInt32(); };
  return p;
}

template <class C>
TPropInfo FloatProperty(std::string name, double C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kFloat);
  p.get = [field](const TPublishedObject& o) { return Variant(static_cast<const C&>(o).*field); };
  p.set = [field](TPublishedObject& o, const Variant& v) { static_cast<C&>(o).*field = v.ToDouble(); };
  return p;
}

// Texts are UTF-8 inside the program.
template <class C>
TPropInfo StringProperty(std::string name, std::string C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kString);
  p.get = [field](const TPublishedObject& o) { return Variant(static_cast<const C&>(o).*field); };
  p.set = [field](TPublishedObject& o, const Variant& v) { static_cast<C&>(o).*field = v.ToText(); };
  return p;
}

// A char kept as a text of one character (one UTF-8 code point).
template <class C>
TPropInfo CharProperty(std::string name, std::string C::*field) {
  TPropInfo p = StringProperty(std::move(name), field);
  p.kind = TPropKind::kChar;
  return p;
}

template <class C>
TPropInfo VariantProperty(std::string name, Variant C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kVariant);
  p.get = [field](const TPublishedObject& o) { return static_cast<const C&>(o).*field; };
  p.set = [field](TPublishedObject& o, const Variant& v) { static_cast<C&>(o).*field = v; };
  return p;
}

// A list owned by value; `Item` is a TPublishedObject with a static Class().
template <class C, class Item>
TPropInfo ListProperty(std::string name, std::vector<Item> C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kList);
  p.item_class = &Item::Class;
  p.get_list = [field](const TPublishedObject& o) {
    std::vector<const TPublishedObject*> items;
    for (const Item& item : static_cast<const C&>(o).*field) items.push_back(&item);
    return std::optional(items);
  };
  p.set_list = [field](TPublishedObject& o, std::vector<std::unique_ptr<TPublishedObject>> objects) {
    std::vector<Item> items;
    for (auto& object : objects) items.push_back(std::move(dynamic_cast<Item&>(*object)));
    static_cast<C&>(o).*field = std::move(items);
  };
  return p;
}

template <class C>
TPropInfo StringListProperty(std::string name, std::vector<std::string> C::*field) {
  TPropInfo p = MakeProperty(std::move(name), TPropKind::kStringList);
  p.get_strings = [field](const TPublishedObject& o) { return static_cast<const C&>(o).*field; };
  p.set_strings = [field](TPublishedObject& o, std::vector<std::string> v) {
    static_cast<C&>(o).*field = std::move(v);
  };
  return p;
}

}  // namespace orvex
