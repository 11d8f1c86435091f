// Test support: the lowering's shape options, for suites that check that
// every shape derives the same language.
//
//   for (const ShapeOptions& o : shape_options(kAllOrderedObjectShapes)) {
//     SCOPED_TRACE(describe(o));
//     ...lower with `o` and compare languages...
//   }
#pragma once

#include <span>
#include <string>
#include <vector>

#include "quorvel/grammar/ast_lowering.hpp"
#include "quorvel/grammar/repeat_shapes.hpp"

namespace quorvel::grammar::testing {

inline constexpr RepeatTreeShape kAllRepeatTreeShapes[] = {
    RepeatTreeShape::kBalanced, RepeatTreeShape::kLeft, RepeatTreeShape::kRight,
    RepeatTreeShape::kCountdown, RepeatTreeShape::kLeftBalanced};

inline constexpr OrderedObjectShape kAllOrderedObjectShapes[] = {
    OrderedObjectShape::kBalanced, OrderedObjectShape::kLeft, OrderedObjectShape::kRight,
    OrderedObjectShape::kLeftBalanced};

// Every combination of an object shape from `objects`, a repeat tree shape
// and right recursion off and on.
inline std::vector<ShapeOptions> shape_options(std::span<const OrderedObjectShape> objects) {
  std::vector<ShapeOptions> out;
  for (const OrderedObjectShape object : objects) {
    for (const RepeatTreeShape tree : kAllRepeatTreeShapes) {
      for (const bool right : {false, true}) out.push_back(ShapeOptions{object, tree, right});
    }
  }
  return out;
}

// "object shape 1, tree left, right-recursive": for failure messages.
inline std::string describe(const ShapeOptions& o) {
  return "object shape " + std::to_string(static_cast<int>(o.ordered_object_shape)) + ", tree " +
         std::string(repeat_tree_shape_name(o.repeat_tree_shape)) +
         (o.right_recursive ? ", right-recursive" : "");
}

}  // namespace quorvel::grammar::testing
