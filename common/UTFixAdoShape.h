// Rewriting of hierarchical SHAPE commands: every child command is narrowed
// to the rows related to the rows its parent command returns (the parent's
// TOP limit included), so a child never reads a whole table for a parent that
// returns a handful of rows. Any other command is only tokenised and rebuilt.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/Scanner.h"

namespace orvex {

// One shape level: its TOP limit and the text of its SELECT from "FROM" to
// its end (with its own filter when the level is itself a child).
struct TItemPila {
  int top = 0;               // 0: no TOP
  bool topPercent = false;   // TOP n PERCENT
  std::string text;
};

// One child command, numbered in order of appearance from 0, with the texts
// that replace its placeholders <<%nCP%>>, <<%nP%>> and <<%nR%>>.
struct TTagNumeroReemplazo {
  int number = 0;
  bool relationFinished = false;
  std::string outerColumns;   // CP: TRICK.<column>,...
  std::string parentColumns;  // P: the parent columns as written
  std::string tableName;      // the child's table name or alias
  std::string relation;       // R: TRICK.<column>=<table>.<column> AND ...
  bool noWhere = true;
};

// A change to one token of the command when it is rebuilt.
struct TItemReemplazo {
  std::size_t position = 0;  // token index
  bool insertBefore = false; // insert " text " before the token, else replace it
  std::string text;
};

class TFixAdoShape {
 public:
  // The rewritten command text; empty when the command cannot be rewritten.
  // Never raises.
  std::string Fix(std::string_view commandText);

 private:
  struct Column;
  std::size_t SkipBlanks(std::size_t i) const;
  const TToken& At(std::size_t i) const;
  void Expect(bool ok) const;

  void ParseShape(int childTag);
  void ParseCommand(TItemPila& own, const TItemPila* parent, int childTag);
  void ReadTop(TItemPila& own, std::size_t i) const;
  std::string ReadTableName(std::size_t from) const;
  std::size_t ReadNamePart(std::size_t i, std::string& part) const;
  std::size_t ReadAlias(std::size_t i) const;
  void ParseChildList();
  void ParseChild();
  void ParseCompute();
  void ParseRelations(TTagNumeroReemplazo& tag);
  std::size_t ReadColumn(std::size_t i, Column& column) const;
  void SkipExpression();

  std::string Filter(const TTagNumeroReemplazo& tag, const TItemPila& parent) const;
  std::string RebuildRange(std::size_t from, std::size_t to) const;
  std::string ResolvePlaceholders(std::string text) const;

  std::vector<TToken> tokens_;
  std::size_t pos_ = 0;
  std::vector<TItemPila> stack_;
  std::vector<TTagNumeroReemplazo> tags_;
  std::vector<TItemReemplazo> replacements_;
};

// Puts the query hint that keeps the join order of the command in front of
// every closing brace that is a token of the command (braces inside literals
// are left alone); the rest of the text is kept byte for byte.
std::string ForceOrder(std::string_view commandText);

}  // namespace orvex
