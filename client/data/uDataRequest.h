// The GetData parameter document: the XML request that names the logical
// component a module program reads and its filter conditions.
//
//   <GetData LogicalComponentName="..." CompressResult="...">
//     <Filter><Conditions><Condition Field=".." RelationalOperator=".."
//       Value=".." LogicalOperator=".." ConditionName=".." Inclusion=".."/>
//     ...</Conditions></Filter></GetData>
//
// TXMLManager2 holds the parsed document; TXMLGetData (and TXMLGetDataPage,
// which behaves the same) creates, reads, edits and serialises it. Texts in
// this process are UTF-8; the serialised document declares ISO-8859-1, as
// the application server expects, so every character of it must be one of
// ISO-8859-1 and one XML allows. Values are escaped by the XML writer and
// never pasted into the text by hand.
//
// Errors: EXMLGetData, with a Spanish text, for a text that is not a
// document (Load) and for a document that cannot be written in ISO-8859-1
// (ToXML). No input crashes the reader or grows it beyond the text given.
//
// Thread rule: an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>

#include "platform/data/variant.h"

namespace orvex {

class EXMLGetData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The declaration the serialised document starts with.
inline constexpr const char* kXMLGetDataDeclaration =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
// A new document.
inline constexpr const char* kXMLGetDataTemplate =
    "<?xml version=\"1.0\"?><!DOCTYPE GetData []><GetData LogicalComponentName=\"\" "
    "CompressResult=\"\"><Filter><Conditions></Conditions></Filter></GetData>";

// The document holder: parse and serialise.
class TXMLManager2 {
 public:
  // Replaces the document by `xml` (UTF-8). EXMLGetData when `xml` is not
  // UTF-8 or not a well-formed document with a root element.
  void LoadXML(const std::string& xml);
  // The root element (null before a successful load).
  pugi::xml_node Root() const { return document_.document_element(); }
  // The root element as text (UTF-8, no declaration, no DOCTYPE).
  std::string RootText() const;

 private:
  pugi::xml_document document_;
};

class TXMLGetData {
 public:
  // A document holding the template.
  TXMLGetData();
  virtual ~TXMLGetData() = default;

  // Replaces the document by the parsed `xml`; EXMLGetData as LoadXML.
  void Load(const std::string& xml);
  // The root's LogicalComponentName attribute (empty when missing).
  std::string LogicalComponentName() const;
  void SetLogicalComponentName(const std::string& name);
  // Sets the root's CompressResult attribute.
  void SetCompressResult(const std::string& value);
  // Appends a Condition to Filter/Conditions (Conditions is made when the
  // Filter lacks it); does nothing when the root has no Filter element.
  void AddCondition(const std::string& field, const Variant& value,
                    const std::string& relational_operator, const std::string& logical_operator,
                    int32_t condition_number, const std::string& inclusion);
  // The ISO-8859-1 declaration and the root element, as text of this
  // process (UTF-8). EXMLGetData naming the first character ISO-8859-1 or
  // XML cannot hold.
  std::string ToXML() const;

 private:
  TXMLManager2 manager_;
};

class TXMLGetDataPage : public TXMLGetData {};

// The Value attribute of a condition: for the logical operator "IN" (any
// case) the value's text; otherwise empty for null, a number's text with
// "." for ",", a date as 'dd/mm/yyyy hh:nn:ss', anything else between
// single quotes.
std::string ConditionValueText(const Variant& value, const std::string& logical_operator);

// The RelationalOperator attribute: ">", "<" and '"' replaced by "&gt;",
// "&lt;" and "&quote;" (characters of the value; the writer escapes them
// again).
std::string ConditionOperatorText(const std::string& relational_operator);

// `text` (UTF-8) converted to ISO-8859-1 bytes; EXMLGetData for a
// character above U+00FF.
std::string Utf8ToIso88591(const std::string& text);

}  // namespace orvex
