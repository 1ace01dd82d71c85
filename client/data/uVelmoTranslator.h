// The vocabulary of the installation's country: business terms of captions
// and messages written for Argentina (the default) or for Chile (country
// code "CL"), word by word, with the case of each word carried over to its
// term.
//
// The vocabulary is release data: `data/vocabulary.txt`, installed as
// Orvex/Compartido/vocabulary.txt of the common program files folder. Its
// format:
//
//   "key" | "term for Argentina" | "term for Chile"
//   producto "Velmo"
//   "key"
//
// Every text is between double quotes (a term may begin or end with a blank
// and a key may begin with "#") and holds no quote. Rows keep the file's
// order: the first key that matches a word wins. A row with only its key
// stands for a row whose terms are product data not in this copy; it
// translates nothing. A "producto" line names a product or edition name in
// the form to show it; a term equal to it without regard to case is shown
// so. Blank lines and lines beginning with "#" are comments.
//
// Texts are UTF-8. Keys match words with the letters A-Z compared without
// case and every other character exactly. A translator is a value; Translate
// is safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// A vocabulary file that cannot be read or parsed. what() is
// "Vocabulario <source>, línea <n>: <reason>" (without the line when the
// whole file is at fault).
class EVocabulary : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TVocabularyRow {
  std::string key;
  std::string argentina;
  std::string chile;
  bool has_terms = false;  // false: a key whose terms the product supplies
};

struct TVocabulary {
  static constexpr size_t kMaxFileSize = 1u << 20;
  static constexpr size_t kMaxLineLength = 4096;

  std::vector<TVocabularyRow> rows;
  std::vector<std::string> product_names;

  // `source` names the text in errors.
  static TVocabulary Parse(std::string_view text, const std::string& source);
  // Reads `file`, which must belong to root or this user and be writable by
  // no one else.
  static TVocabulary LoadFromFile(const std::filesystem::path& file);
  // CommonProgramFilesDir()/Orvex/Compartido/vocabulary.txt.
  static std::filesystem::path DefaultDataFile();
};

class TVelmoTranslator {
 public:
  // The country code that selects Chile's terms; any other selects Argentina's.
  static constexpr std::string_view kChile = "CL";

  explicit TVelmoTranslator(TVocabulary vocabulary);
  // The translator of the installed vocabulary; without a readable file it
  // translates nothing (the failure is logged) but still trims words.
  static TVelmoTranslator FromInstalledData();

  // `text` in the vocabulary of `country_code`: split into words at " ",
  // CR LF, ":", "(", ")" and ","; each word looked up (a final "." set
  // aside unless the word begins with "_" or is dotted initials), its term's
  // case adapted to the word, product names shown in their own form,
  // trailing blanks removed; then joined again with the same separators.
  std::string Translate(std::string_view text, std::string_view country_code) const;

 private:
  std::string TranslateWord(const std::string& word, bool chile, bool first_word) const;
  const TVocabularyRow* Lookup(const std::string& word) const;

  TVocabulary vocabulary_;
  std::map<std::string, size_t> by_upper_key_;  // ASCII upper case -> first row with terms
};

}  // namespace orvex
