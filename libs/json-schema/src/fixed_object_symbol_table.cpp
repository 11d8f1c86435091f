// Interning is one hash lookup of the whole expression; a miss stores one copy
// in the list and one in the index.
#include "quorvel/json_schema/fixed_object_symbol_table.hpp"

#include <limits>
#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::json_schema {

std::int32_t FixedObjectSymbolTable::intern(const grammar::GrammarExpr& expr) {
  if (const auto it = labels_.find(expr); it != labels_.end()) return it->second;
  if (expressions_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    base::fatal("fixed-object expression symbol table exceeded i32 labels");
  }
  const auto label = static_cast<std::int32_t>(expressions_.size());
  expressions_.push_back(expr);
  labels_.emplace(expr, label);
  return label;
}

std::vector<grammar::GrammarExpr> FixedObjectSymbolTable::take_expressions() && {
  labels_.clear();
  return std::move(expressions_);
}

}  // namespace quorvel::json_schema
