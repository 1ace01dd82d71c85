#include "client/data/uVelmoTranslator.h"

#include "common/uOvWriteToLog.h"
#include "platform/state_root.h"
#include "platform/text.h"
#include "platform/trusted_file.h"

namespace orvex {

namespace {

// ---- The vocabulary file ----

constexpr std::string_view kProductWord = "producto";

[[noreturn]] void Bad(const std::string& source, size_t line, const std::string& reason) {
  std::string where = "Vocabulario " + source;
  if (line > 0) where += ", línea " + std::to_string(line);
  throw EVocabulary(where + ": " + reason);
}

// A line's pieces: quoted texts (without their quotes), "|" and bare words.
struct Token {
  std::string text;
  bool quoted = false;
};

std::vector<Token> Tokens(std::string_view line, const std::string& source, size_t number) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) Bad(source, number, "falta la comilla de cierre");
      tokens.push_back({std::string(line.substr(i + 1, end - i - 1)), true});
      i = end + 1;
    } else if (c == '|') {
      tokens.push_back({"|", false});
      ++i;
    } else {
      size_t end = line.find_first_of(" \t\"|", i);
      if (end == std::string_view::npos) end = line.size();
      tokens.push_back({std::string(line.substr(i, end - i)), false});
      i = end;
    }
  }
  return tokens;
}

bool IsSeparator(const Token& t) { return !t.quoted && t.text == "|"; }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---- Case adaptation ----

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Letter-and-dot pairs, at least one: "A.R.T.", "r.u.t.".
bool IsDottedInitials(std::string_view s) {
  if (s.size() < 2 || s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2)
    if (!IsAsciiLetter(s[i]) || s[i + 1] != '.') return false;
  return true;
}

// The accented vowels the case rules know, as UTF-8 pairs after 0xC3.
constexpr std::string_view kUpperVowels = "\x81\x89\x8D\x93\x9A";  // Á É Í Ó Ú
constexpr std::string_view kLowerVowels = "\xA1\xA9\xAD\xB3\xBA";  // á é í ó ú
constexpr char kLatin1Lead = '\xC3';

// Swaps the accented vowel at s[i] (a 0xC3 pair) from one set to the other.
void MapVowel(std::string& s, size_t i, std::string_view from, std::string_view to) {
  if (s[i] != kLatin1Lead || i + 1 >= s.size()) return;
  size_t at = from.find(s[i + 1]);
  if (at != std::string_view::npos) s[i + 1] = to[at];
}

// A-Z to a-z and Á É Í Ó Ú to á é í ó ú; nothing else changes.
std::string LowerTerm(std::string_view term) {
  std::string out(term);
  for (size_t i = 0; i < out.size(); ++i) {
    if (IsAsciiUpper(out[i])) out[i] = static_cast<char>(out[i] - 'A' + 'a');
    MapVowel(out, i, kUpperVowels, kLowerVowels);
  }
  return out;
}

// The first character in upper case: a-z, and with `accents` also á é í ó ú.
std::string UpperFirst(std::string term, bool accents) {
  if (term.empty()) return term;
  if (IsAsciiLower(term[0])) term[0] = static_cast<char>(term[0] - 'a' + 'A');
  if (accents) MapVowel(term, 0, kLowerVowels, kUpperVowels);
  return term;
}

// True when every letter of `word` is upper case and there is one at least.
// Letters are those of ASCII and Latin-1 (written as two UTF-8 bytes).
bool AllLettersUpper(std::string_view word) {
  bool any = false;
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char c = word[i];
    if (IsAsciiLetter(c)) {
      if (IsAsciiLower(c)) return false;
      any = true;
    } else if ((c == 0xC3) && i + 1 < word.size()) {
      unsigned char next = word[++i];
      if (next == 0x97 || next == 0xB7) continue;  // × and ÷ are no letters
      if (next >= 0x9F) return false;              // ß to ÿ: lower case
      if (next >= 0x80) any = true;                // À to Þ
    }
  }
  return any;
}

std::string AdaptCase(std::string_view word, const std::string& term, bool first_word) {
  if (!word.empty() && word[0] == '_') return term;
  if (IsDottedInitials(term)) return AsciiUpper(term);
  if (IsDottedInitials(word)) return first_word ? UpperFirst(LowerTerm(term), false) : term;
  if (!word.empty() && IsAsciiLower(word[0])) return LowerTerm(term);
  if (AllLettersUpper(word)) return AsciiUpper(term);
  if (!word.empty() && IsAsciiUpper(word[0])) return UpperFirst(LowerTerm(term), true);
  return term;
}

// ---- Words ----

struct Word {
  std::string text;
  std::string separator;  // empty after the last word
};

// The separator starting at text[i], if any.
std::string_view SeparatorAt(std::string_view text, size_t i) {
  if (text.compare(i, 2, "\r\n") == 0) return text.substr(i, 2);
  char c = text[i];
  if (c == ' ' || c == ':' || c == '(' || c == ')' || c == ',') return text.substr(i, 1);
  return {};
}

std::vector<Word> SplitWords(std::string_view text) {
  std::vector<Word> words;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    std::string_view separator = SeparatorAt(text, i);
    if (separator.empty()) {
      ++i;
      continue;
    }
    words.push_back({std::string(text.substr(start, i - start)), std::string(separator)});
    i += separator.size();
    start = i;
  }
  words.push_back({std::string(text.substr(start)), ""});
  return words;
}

void LogVocabularyFailure(const std::exception& e) {
  try {
    LogFile().WriteException(ltError, "No se pudo cargar el vocabulario (VOC001)", e);
  } catch (const std::exception&) {
  }
}

}  // namespace

TVocabulary TVocabulary::Parse(std::string_view text, const std::string& source) {
  if (text.size() > kMaxFileSize) Bad(source, 0, "el archivo es demasiado grande");
  if (!IsValidUtf8(text)) Bad(source, 0, "el archivo no está en UTF-8");
  TVocabulary vocabulary;
  std::map<std::string, size_t> seen;
  std::vector<std::string> lines = Split(text, '\n');
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string line = Trim(lines[n]);
    if (line.size() > kMaxLineLength) Bad(source, n + 1, "línea demasiado larga");
    if (line.empty() || line.front() == '#') continue;
    std::vector<Token> t = Tokens(line, source, n + 1);
    if (t.size() == 2 && !t[0].quoted && t[0].text == kProductWord && t[1].quoted &&
        !t[1].text.empty()) {
      vocabulary.product_names.push_back(t[1].text);
      continue;
    }
    TVocabularyRow row;
    if (t.size() == 1 && t[0].quoted) {
      row.key = t[0].text;
    } else if (t.size() == 5 && t[0].quoted && IsSeparator(t[1]) && t[2].quoted &&
               IsSeparator(t[3]) && t[4].quoted) {
      row = {t[0].text, t[2].text, t[4].text, true};
    } else {
      Bad(source, n + 1, "se espera \"clave\" | \"Argentina\" | \"Chile\" o producto \"nombre\"");
    }
    if (row.key.empty()) Bad(source, n + 1, "clave vacía");
    if (!seen.emplace(AsciiUpper(row.key), n + 1).second)
      Bad(source, n + 1, "clave repetida: " + row.key);
    vocabulary.rows.push_back(std::move(row));
  }
  return vocabulary;
}

TVocabulary TVocabulary::LoadFromFile(const std::filesystem::path& file) {
  TrustedFileText read = ReadTrustedFile(file, RootOrSelfRule(), kMaxFileSize);
  if (!read.ok()) Bad(file.string(), 0, read.why);
  return Parse(read.text, file.string());
}

std::filesystem::path TVocabulary::DefaultDataFile() {
  return CommonProgramFilesDir() / "Orvex" / "Compartido" / "vocabulary.txt";
}

TVelmoTranslator::TVelmoTranslator(TVocabulary vocabulary) : vocabulary_(std::move(vocabulary)) {
  for (size_t i = 0; i < vocabulary_.rows.size(); ++i)
    if (vocabulary_.rows[i].has_terms)
      by_upper_key_.emplace(AsciiUpper(vocabulary_.rows[i].key), i);
}

TVelmoTranslator TVelmoTranslator::FromInstalledData() {
  try {
    return TVelmoTranslator(TVocabulary::LoadFromFile(TVocabulary::DefaultDataFile()));
  } catch (const EVocabulary& e) {
    LogVocabularyFailure(e);
    return TVelmoTranslator(TVocabulary{});
  }
}

const TVocabularyRow* TVelmoTranslator::Lookup(const std::string& word) const {
  auto it = by_upper_key_.find(AsciiUpper(word));
  return it == by_upper_key_.end() ? nullptr : &vocabulary_.rows[it->second];
}

std::string TVelmoTranslator::TranslateWord(const std::string& word, bool chile,
                                            bool first_word) const {
  std::string bare = word;
  bool final_dot =
      !bare.empty() && bare.back() == '.' && bare.front() != '_' && !IsDottedInitials(bare);
  if (final_dot) bare.pop_back();
  std::string term = bare;
  if (const TVocabularyRow* row = Lookup(bare)) term = chile ? row->chile : row->argentina;
  if (term != bare) term = AdaptCase(bare, term, first_word);
  for (const std::string& name : vocabulary_.product_names) {
    if (EqualsNoCase(term, name)) {
      term = name;
      break;
    }
  }
  term = TrimRight(term);
  if (final_dot) term += '.';
  return term;
}

std::string TVelmoTranslator::Translate(std::string_view text,
                                        std::string_view country_code) const {
  bool chile = country_code == kChile;
  std::vector<Word> words = SplitWords(text);
  std::string result;
  for (size_t i = 0; i < words.size(); ++i)
    result += TranslateWord(words[i].text, chile, i == 0) + words[i].separator;
  return result;
}

}  // namespace orvex
