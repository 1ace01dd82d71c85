/*
 * Converts lists of published objects to two-dimensional variant arrays and back. TConvertInfo
 * builds its description from a class table: each property name is stored upper case with its
 * table index as its position, and every list property with a known item class gets a nested
 * TConvertInfo. ObjectsToData reads each simple property through TObjectController::Read into a
 * TVarArray cell, then fills each list cell with the nested description's own result variant.
 * DataToObjects reverses this column by column through ReadColumn and TObjectController::Write. A
 * failure on one property is caught and leaves only that cell or property untouched.
 */
#include "client/data/uConvertInfo.h"

#include <algorithm>

#include "platform/text.h"

namespace orvex {

namespace {

// The first character (UTF-8 code point) of `text`.
std::string FirstCharacter(const std::string& text) {
  // Keeps the leading byte plus every following continuation byte (10xxxxxx). For "éa" (C3 A9 61),
  // `end` stops at 2 and the result is "é"; an empty text stays empty.
  if (text.empty()) return text;
  size_t end = 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

Variant StringsToCell(const std::vector<std::string>& strings) {
  // An empty list becomes Null, not an empty array; otherwise the lower bound is 0 and there is
  // one element per string, so three strings give [0..2].
  if (strings.empty()) return Variant::Null();
  Variant array = Variant::Array(VT_BSTR, {{0, static_cast<uint32_t>(strings.size())}});
  SafeArray& elements = array.MutableArray();
  for (size_t k = 0; k < strings.size(); ++k) {
    elements.Set({static_cast<int32_t>(k)}, Variant(strings[k]));
  }
  return array;
}

std::vector<std::string> CellToStrings(const Variant& cell) {
  // By-reference cells are followed before the dimension check, and anything that is not
  // one-dimensional is refused.
  const SafeArray& array = cell.Deref().Array();
  if (array.Dimensions() != 1) throw TConvertError("El valor recibido no es una lista de textos");
  std::vector<std::string> strings;
  // The bounds are read from the array itself, so a list with a non-zero lower bound is still
  // taken in full, in index order.
  for (int32_t k = array.LBound(0); k <= array.UBound(0); ++k) strings.push_back(array.At({k}).ToText());
  return strings;
}

}  // namespace

// ---------------------------------------------------------------- TObjectController

const TPropInfo* TObjectController::Find(const TClassInfo& cls, std::string_view name) {
  // A linear, case-insensitive search in which the first property with a matching name wins.
  for (const TPropInfo& prop : cls.properties) {
    if (EqualsNoCase(prop.name, name)) return &prop;
  }
  return nullptr;
}

Variant TObjectController::Read(const TPublishedObject& object, const TPropInfo& prop) {
  switch (prop.kind) {
    case TPropKind::kInteger:
    case TPropKind::kEnumeration:
      return prop.get(object).ConvertTo(VT_I4);
    case TPropKind::kChar:
    case TPropKind::kWChar:
      return Variant(FirstCharacter(prop.get(object).ToText()));
    case TPropKind::kFloat:
      return prop.get(object).ConvertTo(VT_R8);
    case TPropKind::kString:
      return Variant(prop.get(object).ToText());
    case TPropKind::kVariant:
      return prop.get(object);
    // kList, kStringList, kObject and kInterface land here and give an empty variant; list and
    // string-list cells are built by the callers instead.
    default:
      return Variant();
  }
}

void TObjectController::Write(TPublishedObject& object, const TPropInfo& prop, const Variant& cell) {
  // The cell is dereferenced once, so every branch sees the value itself rather than a
  // by-reference wrapper.
  const Variant& value = cell.Deref();
  switch (prop.kind) {
    case TPropKind::kInteger:
    case TPropKind::kEnumeration:
      prop.set(object, value.ConvertTo(VT_I4));
      break;
    case TPropKind::kChar:
    case TPropKind::kWChar: {
      std::string text = FirstCharacter(value.ToText());
      // A cell whose text is empty leaves the property as it was, instead of writing an empty
      // char.
      if (!text.empty()) prop.set(object, Variant(text));
      break;
    }
    case TPropKind::kFloat:
      prop.set(object, value.ConvertTo(VT_R8));
      break;
    case TPropKind::kString:
      prop.set(object, Variant(value.ToText()));
      break;
    case TPropKind::kVariant:
      prop.set(object, value);
      break;
    case TPropKind::kInterface:
      value.ToDispatch();  // throws for anything but an object
      // A property without a setter still has its value checked, but stays unchanged.
      if (prop.set) prop.set(object, value);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- TVarArray

TVarArray::TVarArray(int32_t positions, int32_t objects)
    : value_(Variant::Array(VT_VARIANT, {{0, static_cast<uint32_t>(positions)},
                                         {0, static_cast<uint32_t>(objects)}})) {}

TVarArray TVarArray::Of(const Variant& value) {
  const Variant& v = value.Deref();
  if (!v.IsArray() || v.Array().Dimensions() != 2) {
    throw TConvertError("El valor recibido no es un arreglo de resultados (" + Variant::TypeName(v.vt()) + ")");
  }
  return TVarArray(v);
}

int32_t TVarArray::LowObject() const { return value_.Array().LBound(1); }
int32_t TVarArray::HighObject() const { return value_.Array().UBound(1); }

const Variant* TVarArray::Cell(int32_t position, int32_t object) const {
  const SafeArray& array = value_.Array();
  // An array with an empty dimension has no cells, so it gives nullptr before any bound is
  // consulted. Out-of-range indexes also give nullptr, such as -1 from PositionOf against a lower
  // bound of 0.
  if (array.bounds[0].count == 0 || array.bounds[1].count == 0) return nullptr;
  if (position < array.LBound(0) || position > array.UBound(0)) return nullptr;
  if (object < array.LBound(1) || object > array.UBound(1)) return nullptr;
  return &array.At({position, object});
}

void TVarArray::SetCell(int32_t position, int32_t object, const Variant& value) {
  // Unlike Cell, this does no bound check of its own; ObjectsToData passes only positions below
  // PositionCount and object indexes below the count it built with.
  value_.MutableArray().Set({position, object}, value);
}

// ---------------------------------------------------------------- TAbstractConvertInfo

TAbstractConvertInfo::TAbstractConvertInfo(const TClassInfo& cls, std::string name)
    : class_(&cls), name_(std::move(name)) {}

void TAbstractConvertInfo::AddProperty(std::string_view name, int32_t position) {
  if (name.find(' ') != std::string_view::npos) {
    throw TConvertError("El nombre de la propiedad (" + std::string(name) + ") no puede contener espacios");
  }
  // Names are stored upper case so that PositionOf matches without regard to case. Describing
  // "Code" at 0 and then "CODE" at 3 leaves one entry, "CODE", at 3, still in its first place.
  std::string upper = ToUpper(name);
  for (auto& [described, pos] : properties_) {
    if (described == upper) {
      pos = position;
      return;
    }
  }
  properties_.emplace_back(std::move(upper), position);
}

int32_t TAbstractConvertInfo::PositionOf(std::string_view name) const {
  std::string upper = ToUpper(name);
  for (const auto& [described, pos] : properties_) {
    if (described == upper) return pos;
  }
  return -1;
}

int32_t TAbstractConvertInfo::PositionCount() const {
  int32_t highest = -1;
  // The count comes from the highest position, not the number of entries: positions 0 and 3 give
  // 4, with rows 1 and 2 left empty, and no properties give 0.
  for (const auto& described : properties_) highest = std::max(highest, described.second);
  return highest + 1;
}

void TAbstractConvertInfo::AddNested(std::unique_ptr<TAbstractConvertInfo> nested) {
  nested_.push_back(std::move(nested));
}

// ---------------------------------------------------------------- TConvertInfo

TConvertInfo::TConvertInfo(const TClassInfo& cls, std::string name)
    : TAbstractConvertInfo(cls, std::move(name)) {
  for (size_t k = 0; k < cls.properties.size(); ++k) {
    const TPropInfo& prop = cls.properties[k];
    // A property's position is its index in the class table.
    AddProperty(prop.name, static_cast<int32_t>(k));
    // The nested description is built by this same constructor, so item classes with lists of
    // their own recurse. A list without item_class gets no nested description, so its cell stays
    // empty.
    if (prop.kind == TPropKind::kList && prop.item_class != nullptr) {
      auto nested = std::make_unique<TConvertInfo>(prop.item_class(), prop.name);
      nested->SetListKind(true);
      AddNested(std::move(nested));
    }
  }
}

Variant TConvertInfo::ObjectsToData(const std::vector<const TPublishedObject*>& objects) const {
  int32_t positions = PositionCount();
  // No objects, or no described positions, give an empty variant rather than an array.
  if (objects.empty() || positions <= 0) return Variant();
  TVarArray array(positions, static_cast<int32_t>(objects.size()));
  for (int32_t i = 0; i < static_cast<int32_t>(objects.size()); ++i) {
    const TPublishedObject& object = *objects[static_cast<size_t>(i)];
    for (const auto& [name, pos] : Properties()) {
      const TPropInfo* prop = TObjectController::Find(Class(), name);
      // List cells are filled in the second pass, plain objects never, and names not found in the
      // class are skipped.
      if (prop == nullptr || prop->kind == TPropKind::kList || prop->kind == TPropKind::kObject) continue;
      try {
        if (prop->kind == TPropKind::kStringList) {
          array.SetCell(pos, i, StringsToCell(prop->get_strings(object)));
        } else {
          array.SetCell(pos, i, TObjectController::Read(object, *prop));
        }
      } catch (const std::exception&) {
        // An unreadable property leaves its cell empty.
      }
    }
  }
  // In the second pass, each list property's cell holds the nested description's result variant,
  // which is empty when the list is nullopt or has no objects.
  for (const auto& nested : Nested()) {
    if (!nested->IsListKind()) continue;
    int32_t pos = PositionOf(nested->Name());
    const TPropInfo* prop = TObjectController::Find(Class(), nested->Name());
    if (pos < 0 || prop == nullptr || prop->kind != TPropKind::kList) continue;
    for (int32_t i = 0; i < static_cast<int32_t>(objects.size()); ++i) {
      try {
        auto items = prop->get_list(*objects[static_cast<size_t>(i)]);
        array.SetCell(pos, i, items ? nested->ObjectsToData(*items) : Variant());
      } catch (const std::exception&) {
      }
    }
  }
  return array.Value();
}

std::vector<std::unique_ptr<TPublishedObject>> TConvertInfo::DataToObjects(const Variant& data) const {
  std::vector<std::unique_ptr<TPublishedObject>> objects;
  if (data.Deref().IsEmpty()) return objects;
  TVarArray array = TVarArray::Of(data);
  // An array with a zero-length object dimension yields no objects.
  if (array.Value().Array().bounds[1].count == 0) return objects;
  for (int32_t column = array.LowObject(); column <= array.HighObject(); ++column) {
    std::unique_ptr<TPublishedObject> object = Class().create();
    // Initialize runs before the cells are read, so values from the data override whatever it
    // sets, and skipped cells keep its values.
    object->Initialize();
    ReadColumn(array, column, *object);
    objects.push_back(std::move(object));
  }
  return objects;
}

void TConvertInfo::ReadColumn(const TVarArray& array, int32_t column, TPublishedObject& object) const {
  for (const auto& [name, pos] : Properties()) {
    const TPropInfo* prop = TObjectController::Find(Class(), name);
    const Variant* cell = array.Cell(pos, column);
    // Names not found in the class, out-of-range positions, and Empty or Null cells leave the
    // property at its initialised value.
    if (prop == nullptr || cell == nullptr || cell->Deref().IsEmptyOrNull()) continue;
    try {
      if (prop->kind == TPropKind::kStringList) {
        prop->set_strings(object, CellToStrings(*cell));
      } else if (prop->kind != TPropKind::kList && prop->kind != TPropKind::kObject) {
        TObjectController::Write(object, *prop, *cell);
      }
    } catch (const std::exception&) {
      // A property that cannot be set is skipped; the others go on.
    }
  }
  for (const auto& nested : Nested()) {
    if (!nested->IsListKind()) continue;
    const TPropInfo* prop = TObjectController::Find(Class(), nested->Name());
    const Variant* cell = array.Cell(PositionOf(nested->Name()), column);
    // A list cell is turned back into objects by the nested description and handed to set_list,
    // which takes ownership of them.
    if (prop == nullptr || prop->kind != TPropKind::kList || cell == nullptr || cell->Deref().IsEmptyOrNull()) continue;
    try {
      prop->set_list(object, nested->DataToObjects(*cell));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace orvex
