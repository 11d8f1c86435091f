// The structural memo key: what identifies one lowering of a schema node, so
// that an equal node lowered under the same context can reuse the earlier
// grammar expression.
//
//   StructuralMemoKey key = make_structural_memo_key(node, provenance, active_refs);
//   const std::uint64_t h = structural_memo_key_hash(key);
//   // memo: hash -> list of (key, expr); a hit needs equal hash AND key == entry
//
// The key holds a relative copy of the node (relative_schema_copy: its own
// location becomes "#", descendants' locations relative to it), so equal
// subschemas at different places share one entry, while Ref texts and
// locations outside the node stay as written. Keywords the loader drops
// ("title", "description", ...) never reach the key.
//
// Key equality: byte-equal node locations, structurally equal node kinds
// (schema_equality.hpp, kStructural), equal provenance, equal
// additional_properties_context, equal active_refs lists.
//
// The hash is the FxHash (structural_memo_hash) of the key's byte encoding
// (encode_structural_memo_key), a little-endian record form without field
// names: u64 lengths and counts, u32 variant indices, one presence byte for
// optional values, one byte for flags, IEEE bits for floats, JSON values
// untagged (null: nothing; boolean: 1 byte; number: its u64, i64 or f64
// bits as held; string: length + bytes; array: count + values; object:
// count + name/value pairs in member order). Equal keys hash alike, except
// keys whose float bounds are 0.0 and -0.0; different keys may encode alike
// (the empty string, empty array, empty object, 0 and 0.0 all encode as
// eight zero bytes), which is why a hit also needs key equality.
//
// Deterministic: no seed, no addresses. The encoder walks the tree with an
// explicit work list (no call-stack depth per schema level) and computes the
// exact length first, so the bytes are written into one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/base/core_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/json_schema/schema_node.hpp"

namespace quorvel::json_schema {

struct StructuralMemoKey {
  SchemaNode node;                                // relative copy of the lowered node
  std::uint8_t provenance = 0;                    // lowering provenance byte (0, 1, 2)
  std::uint8_t additional_properties_context = 0;  // 1: location ended with "/additionalProperties"
  std::vector<std::string> active_refs;           // refs being expanded inline, ascending

  friend bool operator==(const StructuralMemoKey& a, const StructuralMemoKey& b);
};

// The key of lowering `node` with the lowering's provenance byte and the set
// of references it is expanding inline (any order; the key sorts and
// deduplicates them). additional_properties_context is 1 when
// node.location ends with "/additionalProperties".
StructuralMemoKey make_structural_memo_key(const SchemaNode& node, std::uint8_t provenance,
                                           std::vector<std::string> active_refs);

// The byte encoding of the key. Never fails for values of the schema model;
// the Result keeps the error channel of the memo's contract.
base::Result<std::string> encode_structural_memo_key(const StructuralMemoKey& key);

// The exact byte length encode_structural_memo_key produces.
std::size_t structural_memo_key_encoded_len(const StructuralMemoKey& key);

// FxHash of `bytes` without a length: 8-byte little-endian words, then a
// 4-, 2- and 1-byte tail. The hash of "" is 0.
std::uint64_t structural_memo_hash(std::string_view bytes);

// structural_memo_hash of the key's encoding.
std::uint64_t structural_memo_key_hash(const StructuralMemoKey& key);

// FxHash hook (found by ADL): absorbs the key's encoding as raw bytes, so
// base::fx_hash(key) == structural_memo_key_hash(key) and the key can be used
// in base::FxHashMap / FxIndexMap.
void fx_hash_append(base::FxHasher& h, const StructuralMemoKey& key);

// Hash functor for hash maps keyed by StructuralMemoKey (lookups only).
struct StructuralMemoKeyHash {
  std::size_t operator()(const StructuralMemoKey& key) const {
    return static_cast<std::size_t>(structural_memo_key_hash(key));
  }
};

}  // namespace quorvel::json_schema
