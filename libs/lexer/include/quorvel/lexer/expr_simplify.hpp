// Expression simplification: one bottom-up pass that rewrites a terminal
// expression into a simpler tree for the same language before it is
// compiled. It removes structural noise (nested sequences, Epsilon items,
// Shared wrappers), factors choices (simplify_choice) and replaces an
// Intersect of two bounded repeats of the same body by one bounded repeat, so
// that no product construction is needed for it.
//
//   Expr s = simplify(std::move(e));
//   // Intersect(x{2,5}, [x-z]{3,9}) becomes Repeat([x], 3, 5).
//
// Each node is rewritten once, after its operands; a result built by a rule
// is not simplified again. The input is consumed; the result may share Dfa
// and Shared targets with it. Never fails: the intersection rules that need a
// repeat body's automaton compile it through the NFA path, and when that
// compile runs into a size budget the rule simply does not apply (the
// Intersect stays, and compiling it later reports the same budget error).
#pragma once

#include <memory>

#include "absl/container/flat_hash_map.h"
#include "quorvel/lexer/expr.hpp"

namespace quorvel::lexer {

// Replacements for Shared nodes, by identity: the key is the address of a
// Shared node's target (the shared payload), the value an already simplified
// expression that the node's result shares. Read-only here; lookups only,
// so its iteration order never matters.
using SharedReplacementMap = absl::flat_hash_map<const Expr*, std::shared_ptr<const Expr>>;

// The simplified expression. By variant (operands first):
//   - U8Seq, U8Class, Dfa, Epsilon: unchanged;
//   - Seq: nested Seq results spliced in, Epsilon results dropped (an empty
//     U8Seq is kept); none left gives Epsilon, one gives that item;
//   - Choice: 64 or more arms that are all byte strings (Shared followed) are
//     kept as they are, unvisited; otherwise the simplified arms go through
//     simplify_choice;
//   - Exclude, Repeat: operands simplified, nothing else;
//   - Shared: a Shared node over the mapped expression when `map` holds the
//     node's target, else a simplified deep copy of the target (no wrapper);
//   - Intersect: the two rules below, else Intersect of the simplified sides:
//       equal literal frames P E{a,b} S around one long bounded repeat of a
//       prefix-free body become P E{lo,hi} S (or the empty language);
//       repeats of single-byte sets become one repeat of their intersection;
//       repeats of one prefix-free body with a long bound become one repeat.
// The empty language is an empty U8Class.
Expr simplify(Expr e, const SharedReplacementMap* map);
inline Expr simplify(Expr e) { return simplify(std::move(e), nullptr); }

// No item: Epsilon; one item: that item; more: a Seq of them (no splicing).
Expr from_seq_items(std::vector<Expr> items);

}  // namespace quorvel::lexer
