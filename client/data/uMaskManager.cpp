/*
 * Implements a late-bound mask manager that loads display and edit masks from a recordset and
 * answers them by name. Initiate has to come first: it rebuilds the name map from a copy of the
 * given recordset, and GetDelphiMask only reads that map. Company configuration and per-company
 * data are stored but never consulted when answering.
 */
#include "client/data/uMaskManager.h"

#include "platform/data/recordset.h"
#include "platform/text.h"

namespace orvex {
namespace {

// A missing column, or an empty or null value, becomes empty text, so a recordset without the
// display or edit column gives empty masks rather than an error.
std::string TextOf(const Recordset& rs, const char* field) {
  if (!rs.FindField(field)) return "";
  const Variant& v = rs.Value(field);
  return v.IsEmptyOrNull() ? "" : v.ToText();
}

std::string ArgumentText(std::vector<Variant>& args, size_t index) {
  const Variant& v = Argument(args, index).Deref();
  return v.IsEmptyOrNull() ? "" : v.ToText();
}

}  // namespace

// Old masks are cleared first, so a non-recordset argument, or a recordset without "Mascara",
// leaves no masks. Blank names are skipped, and for a duplicate name the first row wins: rows
// "abc" and then "ABC " keep the first row's masks.
void TMaskManager::Initiate(const Variant& all_masks, const Variant& company_config) {
  masks_.clear();
  company_config_ = company_config;
  const Variant& masks = all_masks.Deref();
  if (masks.vt() != VT_DISPATCH) return;
  auto source = std::dynamic_pointer_cast<Recordset>(masks.ToDispatch());
  if (!source || !source->FindField("Mascara")) return;
  Recordset rs = source->Copy();  // the caller's cursor stays where it was
  for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
    std::string name = ToUpper(Trim(TextOf(rs, "Mascara")));
    if (!name.empty() && !masks_.count(name)) masks_[name] = {TextOf(rs, "MascaraDisplay"), TextOf(rs, "MascaraEdit")};
  }
}

void TMaskManager::InitiateForCompany(const std::string& company_id, const Variant& data) {
  companies_[Trim(company_id)] = data;
}

// The company argument is ignored. display and edit change only on success; on failure only error
// is set.
bool TMaskManager::GetDelphiMask(const std::string&, const std::string& name, std::string& display,
                                 std::string& edit, std::string& error) const {
  auto it = masks_.find(ToUpper(Trim(name)));
  if (it == masks_.end()) {
    error = "No existe la máscara " + Trim(name);
    return false;
  }
  display = it->second.first;
  edit = it->second.second;
  return true;
}

const MemberTable& TMaskManager::Members() const {
  using T = TMaskManager;
  static const MemberTable table{
      Method<T>("Initiate", 1,
                [](T& m, std::vector<Variant>& args) {
                  m.Initiate(Argument(args, 0).Deref(), args.size() > 1 ? args[1].Deref() : Variant());
                  return Variant();
                }),
      Method<T>("InitiateForCompany", 2,
                [](T& m, std::vector<Variant>& args) {
                  m.InitiateForCompany(ArgumentText(args, 0), args.size() > 1 ? args[1].Deref() : Variant());
                  return Variant();
                }),
      Method<T>("GetDelphiMask", 3,
                [](T& m, std::vector<Variant>& args) {
                  // The three outputs return through arguments 2 to 4 by reference, and the call's
                  // result is the success flag.
                  std::string display, edit, error;
                  bool ok = m.GetDelphiMask(ArgumentText(args, 0), ArgumentText(args, 1), display, edit, error);
                  Argument(args, 2).DerefMutable() = Variant(display);
                  Argument(args, 3).DerefMutable() = Variant(edit);
                  Argument(args, 4).DerefMutable() = Variant(error);
                  return Variant(ok);
                }),
  };
  return table;
}

ClassInfo MaskManagerClassInfo() {
  ClassInfo info;
  info.prog_id = kMaskManagerProgId;
  info.clsid = kMaskManagerClsid;
  info.description = kMaskManagerProgId;
  info.create = [] { return std::make_shared<TMaskManager>(); };
  return info;
}

}  // namespace orvex
