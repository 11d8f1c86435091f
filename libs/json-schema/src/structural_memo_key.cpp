// Encoding, equality and hash of structural memo keys.
//
// The encoder is one walk, run twice with two sinks: a counting sink that
// gives the exact length, then a writing sink into a buffer reserved to that
// length. The walk is a work list of small items; when an object node is
// reached its header is written at once and the rest of its encoding is
// queued as items (scalar pieces and child nodes) in reverse, so the bytes
// come out in declaration order without recursion per schema level.
#include "quorvel/json_schema/structural_memo_key.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "quorvel/base/fatal_error.hpp"
#include "quorvel/base/fx_hash.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/json_schema/schema_copies.hpp"
#include "quorvel/json_schema/schema_equality.hpp"

namespace quorvel::json_schema {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the key encoding writes native little-endian integers");

class CountingSink {
 public:
  void raw(const void*, std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class WritingSink {
 public:
  explicit WritingSink(std::string& out) : out_(out) {}
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }

 private:
  std::string& out_;
};

template <typename Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  void u8(std::uint8_t v) { sink_.raw(&v, 1); }
  void u32(std::uint32_t v) { sink_.raw(&v, 4); }
  void u64(std::uint64_t v) { sink_.raw(&v, 8); }
  void f64(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    sink_.raw(&bits, 8);
  }
  void str(std::string_view s) {
    u64(s.size());
    sink_.raw(s.data(), s.size());
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    u8(v ? 1 : 0);
    if (v) u64(*v);
  }
  void opt_f64(const std::optional<double>& v) {
    u8(v ? 1 : 0);
    if (v) f64(*v);
  }
  void opt_str(const std::optional<std::string>& v) {
    u8(v ? 1 : 0);
    if (v) str(*v);
  }
  void string_set(const std::set<std::string>& s) {
    u64(s.size());
    for (const std::string& x : s) str(x);
  }

  // JSON values nest no deeper than the values themselves allow to be built
  // (the reader stops at 127 levels), so this one recursion is bounded.
  void json(const base::JsonValue& v) {
    switch (v.kind()) {
      case base::JsonKind::kNull:
        return;
      case base::JsonKind::kBool:
        u8(*v.as_bool() ? 1 : 0);
        return;
      case base::JsonKind::kNumber: {
        const base::JsonNumber& n = *v.as_number();
        switch (n.form()) {
          case base::JsonNumber::Form::kUnsigned:
            u64(*n.as_u64());
            return;
          case base::JsonNumber::Form::kSigned:
            u64(static_cast<std::uint64_t>(*n.as_i64()));
            return;
          case base::JsonNumber::Form::kFloat:
            f64(n.as_f64());
            return;
        }
        return;
      }
      case base::JsonKind::kString:
        str(*v.as_string());
        return;
      case base::JsonKind::kArray: {
        const base::JsonArray& items = *v.as_array();
        u64(items.size());
        for (const base::JsonValue& x : items) json(x);
        return;
      }
      case base::JsonKind::kObject: {
        const base::JsonObject& members = *v.as_object();
        u64(members.size());
        for (const base::JsonMember& m : members) {
          str(m.key);
          json(m.value);
        }
        return;
      }
    }
  }

  void node(const SchemaNode& root) {
    push_node(&root);
    while (!stack_.empty()) {
      const Item item = stack_.back();
      stack_.pop_back();
      run(item);
    }
  }

 private:
  enum class Op : std::uint8_t {
    kNode,        // p: SchemaNode
    kString,      // p: std::string
    kByte,        // n: the byte
    kU32,         // n: the value
    kCount,       // n: the count (u64)
    kObjectMid,   // p: ObjectKeywords (required .. pattern_properties count)
    kArrayTail,   // p: ArrayKeywords (min_items, max_items)
    kScalars,     // p: SchemaObject (string, number records)
  };
  struct Item {
    Op op;
    const void* p;
    std::uint64_t n;
  };

  void push_node(const SchemaNode* n) { stack_.push_back({Op::kNode, n, 0}); }

  void run(const Item& item) {
    switch (item.op) {
      case Op::kNode:
        encode_node_head(*static_cast<const SchemaNode*>(item.p));
        return;
      case Op::kString:
        str(*static_cast<const std::string*>(item.p));
        return;
      case Op::kByte:
        u8(static_cast<std::uint8_t>(item.n));
        return;
      case Op::kU32:
        u32(static_cast<std::uint32_t>(item.n));
        return;
      case Op::kCount:
        u64(item.n);
        return;
      case Op::kObjectMid: {
        const ObjectKeywords& o = *static_cast<const ObjectKeywords*>(item.p);
        string_set(o.required);
        u64(o.required_order.size());
        for (const std::string& s : o.required_order) str(s);
        u64(o.dependent_required.size());
        for (const auto& [name, set] : o.dependent_required) {
          str(name);
          string_set(set);
        }
        u64(o.min_properties);
        opt_u64(o.max_properties);
        u64(o.pattern_properties.size());
        return;
      }
      case Op::kArrayTail: {
        const ArrayKeywords& a = *static_cast<const ArrayKeywords*>(item.p);
        u64(a.min_items);
        opt_u64(a.max_items);
        return;
      }
      case Op::kScalars: {
        const SchemaObject& o = *static_cast<const SchemaObject*>(item.p);
        u8(o.string ? 1 : 0);
        if (o.string) {
          u64(o.string->min_length);
          opt_u64(o.string->max_length);
          opt_str(o.string->pattern);
          opt_str(o.string->format);
        }
        u8(o.number ? 1 : 0);
        if (o.number) {
          const NumberKeywords& n = *o.number;
          u8(n.integer ? 1 : 0);
          opt_f64(n.minimum);
          opt_f64(n.maximum);
          u8(n.exclusive_minimum ? 1 : 0);
          u8(n.exclusive_maximum ? 1 : 0);
          opt_f64(n.multiple_of);
          opt_str(n.format);
        }
        return;
      }
    }
  }

  void encode_node_head(const SchemaNode& n) {
    str(n.location);
    u32(static_cast<std::uint32_t>(n.kind.index()));
    if (const std::string* target = n.ref_target_if()) {
      str(*target);
      return;
    }
    const SchemaObject* o = n.object_if();
    if (o == nullptr) return;

    // Fields 1-3 and the presence of the object record, written now.
    u8(o->type ? 1 : 0);
    if (o->type) {
      u64(o->type->size());
      for (const JsonType t : *o->type) u32(static_cast<std::uint32_t>(t));
    }
    u8(o->const_value ? 1 : 0);
    if (o->const_value) json(*o->const_value);
    u8(o->enum_values ? 1 : 0);
    if (o->enum_values) {
      u64(o->enum_values->size());
      for (const base::JsonValue& v : *o->enum_values) json(v);
    }
    u8(o->object ? 1 : 0);

    // The rest, queued in order, then pushed in reverse.
    std::vector<Item>& q = queue_;
    const std::size_t first = q.size();
    if (o->object) {
      const ObjectKeywords& ok = *o->object;
      q.push_back({Op::kCount, nullptr, ok.properties.size()});
      for (const SchemaProperty& p : ok.properties) {
        q.push_back({Op::kString, &p.name, 0});
        q.push_back({Op::kNode, &p.schema, 0});
      }
      q.push_back({Op::kObjectMid, &ok, 0});
      for (const SchemaProperty& p : ok.pattern_properties) {
        q.push_back({Op::kString, &p.name, 0});
        q.push_back({Op::kNode, &p.schema, 0});
      }
      q.push_back({Op::kByte, nullptr, ok.property_names ? 1u : 0u});
      if (ok.property_names) q.push_back({Op::kNode, &*ok.property_names, 0});
      q.push_back({Op::kU32, nullptr,
                   static_cast<std::uint64_t>(ok.additional_properties.kind())});
      if (ok.additional_properties.is_schema()) {
        const SchemaNode* ap = ok.additional_properties.schema_if();
        if (ap == nullptr) base::fatal("additional properties schema of a memo key must hold a node");
        q.push_back({Op::kNode, ap, 0});
      }
    }
    q.push_back({Op::kByte, nullptr, o->array ? 1u : 0u});
    if (o->array) {
      const ArrayKeywords& a = *o->array;
      if (!a.items.has_value()) base::fatal("array keywords of a memo key must hold an items node");
      q.push_back({Op::kNode, a.items.get(), 0});
      q.push_back({Op::kCount, nullptr, a.prefix_items.size()});
      for (const SchemaNode& x : a.prefix_items) q.push_back({Op::kNode, &x, 0});
      q.push_back({Op::kArrayTail, &a, 0});
    }
    q.push_back({Op::kScalars, o, 0});
    for (const std::vector<SchemaNode>* list : {&o->any_of, &o->one_of, &o->all_of}) {
      q.push_back({Op::kCount, nullptr, list->size()});
      for (const SchemaNode& x : *list) q.push_back({Op::kNode, &x, 0});
    }
    q.push_back({Op::kByte, nullptr, o->not_schema ? 1u : 0u});
    if (o->not_schema) q.push_back({Op::kNode, &*o->not_schema, 0});

    for (std::size_t i = q.size(); i-- > first;) stack_.push_back(q[i]);
    q.resize(first);
  }

  Sink& sink_;
  std::vector<Item> stack_;
  std::vector<Item> queue_;
};

template <typename Sink>
void encode_key(const StructuralMemoKey& key, Sink& sink) {
  Encoder<Sink> enc(sink);
  enc.node(key.node);
  enc.u32(key.provenance == 0 ? 0u : (key.provenance == 1 ? 1u : 2u));
  enc.u32(key.additional_properties_context == 1 ? 1u : 0u);
  enc.u64(key.active_refs.size());
  for (const std::string& s : key.active_refs) enc.str(s);
}

}  // namespace

bool operator==(const StructuralMemoKey& a, const StructuralMemoKey& b) {
  return a.provenance == b.provenance &&
         a.additional_properties_context == b.additional_properties_context &&
         a.active_refs == b.active_refs &&
         schema_nodes_equal(a.node, b.node, SchemaComparison::kStructural);
}

StructuralMemoKey make_structural_memo_key(const SchemaNode& node, std::uint8_t provenance,
                                           std::vector<std::string> active_refs) {
  StructuralMemoKey key;
  key.node = relative_schema_copy(node);
  key.provenance = provenance;
  key.additional_properties_context = node.location.ends_with("/additionalProperties") ? 1 : 0;
  std::sort(active_refs.begin(), active_refs.end());
  active_refs.erase(std::unique(active_refs.begin(), active_refs.end()), active_refs.end());
  key.active_refs = std::move(active_refs);
  return key;
}

std::size_t structural_memo_key_encoded_len(const StructuralMemoKey& key) {
  CountingSink counter;
  encode_key(key, counter);
  return counter.size();
}

base::Result<std::string> encode_structural_memo_key(const StructuralMemoKey& key) {
  std::string out;
  out.reserve(structural_memo_key_encoded_len(key));
  WritingSink writer(out);
  encode_key(key, writer);
  return out;
}

std::uint64_t structural_memo_hash(std::string_view bytes) {
  base::FxHasher h;
  h.write_bytes(bytes);
  return h.finish();
}

void fx_hash_append(base::FxHasher& h, const StructuralMemoKey& key) {
  const base::Result<std::string> bytes = encode_structural_memo_key(key);
  h.write_bytes(*bytes);
}

std::uint64_t structural_memo_key_hash(const StructuralMemoKey& key) {
  const base::Result<std::string> bytes = encode_structural_memo_key(key);
  return structural_memo_hash(*bytes);
}

}  // namespace quorvel::json_schema
