// FixedObjectSymbolTable: the label numbering of the fixed-object automaton.
//
// The slow path of fixed-property object lowering (fixed_object_slow.hpp)
// builds an automaton whose transitions carry signed 32-bit labels, each
// standing for one GrammarExpr (a key, a value or the item separator). The
// table gives every distinct expression one label, in order of first use, and
// keeps the expressions so that the labels can be turned back into
// expressions when the automaton is emitted. Equal expressions built
// separately (structural equality of GrammarExpr) share one label, which keeps
// the automaton's alphabet small and makes two objects of the same shape
// produce the same label sequence (the template cache relies on it).
//
//   FixedObjectSymbolTable table;
//   const std::int32_t k = table.intern(key);     // 0
//   const std::int32_t v = table.intern(value);   // 1
//   table.intern(key);                            // 0 again, list unchanged
//
// It is the same scheme as the symbol table of grammar::ExprNFA, kept
// separately because the slow path builds its label list before it decides
// whether it needs an automaton at all.
//
// A plain value owned by one call; not shared between threads.
#pragma once

#include <cstdint>
#include <vector>

#include "quorvel/base/fx_hash.hpp"
#include "quorvel/grammar/grammar_expr.hpp"

namespace quorvel::json_schema {

class FixedObjectSymbolTable {
 public:
  // The label of an expression equal to `expr`, appending a copy when it is
  // new (its label is then the list length before the append).
  // Fatal "fixed-object expression symbol table exceeded i32 labels" when the
  // list already holds 2^31 expressions.
  std::int32_t intern(const grammar::GrammarExpr& expr);

  // The interned expressions; label i is expressions()[i].
  const std::vector<grammar::GrammarExpr>& expressions() const { return expressions_; }
  // Hands the list out, leaving the table empty.
  std::vector<grammar::GrammarExpr> take_expressions() &&;
  std::size_t size() const { return expressions_.size(); }

 private:
  // Invariant: exactly one entry per list element; entry of element i maps
  // to i.
  std::vector<grammar::GrammarExpr> expressions_;
  base::FxHashMap<grammar::GrammarExpr, std::int32_t> labels_;
};

}  // namespace quorvel::json_schema
