// Construction, deep copy and release of schema nodes. Copies and releases
// walk the tree with an explicit work list: schema trees come from untrusted
// documents and from merges of them, and neither may cost call-stack depth.
#include "quorvel/json_schema/schema_node.hpp"

#include <array>
#include <utility>

#include "quorvel/base/fatal_error.hpp"

namespace quorvel::json_schema {

namespace {

constexpr std::array<std::string_view, kJsonTypeCount> kTypeNames = {
    "null", "boolean", "object", "array", "string", "number", "integer"};

// One pending copy: `dst` is a default node already placed in its final
// storage; it receives the location and kind of `src`, and the children of
// an object kind become further tasks.
struct CopyTask {
  const SchemaNode* src;
  SchemaNode* dst;
};

void copy_nodes(const std::vector<SchemaNode>& src, std::vector<SchemaNode>& dst,
                std::vector<CopyTask>& work) {
  dst.resize(src.size());  // final size before any address is taken
  for (std::size_t i = 0; i < src.size(); ++i) work.push_back({&src[i], &dst[i]});
}

void copy_properties(const std::vector<SchemaProperty>& src, std::vector<SchemaProperty>& dst,
                     std::vector<CopyTask>& work) {
  dst.resize(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    dst[i].name = src[i].name;
    work.push_back({&src[i].schema, &dst[i].schema});
  }
}

// Copies every field of `s` into the default object `d`, leaving child
// nodes as default placeholders with a task each. With `with_combinators`
// false, any_of, one_of, all_of and not_schema stay empty.
void copy_object_fields(const SchemaObject& s, SchemaObject& d, bool with_combinators,
                        std::vector<CopyTask>& work) {
  d.type = s.type;
  d.const_value = s.const_value;
  d.enum_values = s.enum_values;
  if (s.object) {
    const ObjectKeywords& so = *s.object;
    ObjectKeywords& o = d.object.emplace();
    copy_properties(so.properties, o.properties, work);
    o.required = so.required;
    o.required_order = so.required_order;
    o.dependent_required = so.dependent_required;
    o.min_properties = so.min_properties;
    o.max_properties = so.max_properties;
    copy_properties(so.pattern_properties, o.pattern_properties, work);
    if (so.property_names) {
      o.property_names.emplace();
      work.push_back({&*so.property_names, &*o.property_names});
    }
    switch (so.additional_properties.kind()) {
      case AdditionalProperties::Kind::kAllowed:
        break;
      case AdditionalProperties::Kind::kForbidden:
        o.additional_properties = AdditionalProperties::forbidden();
        break;
      case AdditionalProperties::Kind::kSchema:
        if (so.additional_properties.schema_if() == nullptr) {
          o.additional_properties = so.additional_properties;  // emptied by a move: nothing to copy
          break;
        }
        o.additional_properties = AdditionalProperties::with_schema(SchemaNode());
        work.push_back({so.additional_properties.schema_if(),
                        o.additional_properties.mutable_schema_if()});
        break;
    }
  }
  if (s.array) {
    const ArrayKeywords& sa = *s.array;
    ArrayKeywords& a = d.array.emplace();
    if (sa.items.has_value()) {
      work.push_back({sa.items.get(), a.items.get()});
    } else {
      a.items = sa.items;  // emptied by a move: stays empty
    }
    copy_nodes(sa.prefix_items, a.prefix_items, work);
    a.min_items = sa.min_items;
    a.max_items = sa.max_items;
  }
  d.string = s.string;
  d.number = s.number;
  if (with_combinators) {
    copy_nodes(s.any_of, d.any_of, work);
    copy_nodes(s.one_of, d.one_of, work);
    copy_nodes(s.all_of, d.all_of, work);
    if (s.not_schema) {
      d.not_schema.emplace();
      work.push_back({&*s.not_schema, &*d.not_schema});
    }
  }
}

void run_copy_tasks(std::vector<CopyTask>& work) {
  while (!work.empty()) {
    const CopyTask task = work.back();
    work.pop_back();
    task.dst->location = task.src->location;
    switch (task.src->kind.index()) {
      case 0:
        task.dst->kind = SchemaTrue{};
        break;
      case 1:
        task.dst->kind = SchemaFalse{};
        break;
      case 2:
        task.dst->kind = std::get<2>(task.src->kind);
        break;
      default: {
        const auto& src_obj = std::get<3>(task.src->kind);
        if (!src_obj) {  // emptied by a move: the copy is emptied alike
          task.dst->kind = std::unique_ptr<SchemaObject>();
          break;
        }
        auto obj = std::make_unique<SchemaObject>();
        copy_object_fields(*src_obj, *obj, /*with_combinators=*/true, work);
        task.dst->kind = std::move(obj);
        break;
      }
    }
  }
}

// Moves the object allocations of the direct children of `obj` into
// `pending`, so that destroying `obj` afterwards releases only shallow nodes.
void detach_child_objects(SchemaObject& obj,
                          std::vector<std::unique_ptr<SchemaObject>>& pending) {
  for_each_child_node(obj, [&](SchemaNode& child) {
    if (auto* p = std::get_if<3>(&child.kind); p != nullptr && *p) pending.push_back(std::move(*p));
  });
}

}  // namespace

std::string_view json_type_name(JsonType type) {
  const auto code = static_cast<std::size_t>(type);
  if (code >= kJsonTypeCount) base::fatal("JSON type code out of range");
  return kTypeNames[code];
}

std::optional<JsonType> json_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kJsonTypeCount; ++i) {
    if (kTypeNames[i] == name) return static_cast<JsonType>(i);
  }
  return std::nullopt;
}

std::string escape_json_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (const char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string keyword_location(std::string_view location, std::string_view keyword) {
  std::string out;
  out.reserve(location.size() + 1 + keyword.size());
  out.append(location);
  out.push_back('/');
  out.append(keyword);
  return out;
}

std::string list_member_location(std::string_view location, std::string_view keyword,
                                 std::size_t index) {
  std::string out = keyword_location(location, keyword);
  out.push_back('/');
  out.append(std::to_string(index));
  return out;
}

std::string named_member_location(std::string_view location, std::string_view keyword,
                                  std::string_view name) {
  std::string out = keyword_location(location, keyword);
  out.push_back('/');
  out.append(escape_json_pointer_token(name));
  return out;
}

std::unexpected<base::CoreError> location_error(std::string_view location, std::string_view text) {
  std::string message;
  message.reserve(location.size() + 2 + text.size());
  message.append(location);
  message.append(": ");
  message.append(text);
  return base::GrammarParseError(std::move(message));
}

SchemaNode::SchemaNode() : kind(SchemaTrue{}) {}

SchemaNode::SchemaNode(const SchemaNode& other) : kind(SchemaTrue{}) {
  std::vector<CopyTask> work;
  work.push_back({&other, this});
  run_copy_tasks(work);
}

SchemaNode& SchemaNode::operator=(const SchemaNode& other) {
  if (this != &other) {
    SchemaNode copy(other);  // `other` may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

SchemaNode::~SchemaNode() {
  auto* own = std::get_if<3>(&kind);
  if (own == nullptr || !*own) return;
  std::vector<std::unique_ptr<SchemaObject>> pending;
  pending.push_back(std::move(*own));
  while (!pending.empty()) {
    std::unique_ptr<SchemaObject> obj = std::move(pending.back());
    pending.pop_back();
    detach_child_objects(*obj, pending);
    // `obj` is released here; its child nodes no longer own objects.
  }
}

SchemaNode SchemaNode::new_true(std::string location) {
  SchemaNode n;
  n.location = std::move(location);
  return n;
}

SchemaNode SchemaNode::new_false(std::string location) {
  SchemaNode n;
  n.location = std::move(location);
  n.kind = SchemaFalse{};
  return n;
}

SchemaNode SchemaNode::new_ref(std::string location, std::string target) {
  SchemaNode n;
  n.location = std::move(location);
  n.kind = SchemaRef{std::move(target)};
  return n;
}

SchemaNode SchemaNode::new_object(std::string location, SchemaObject object) {
  SchemaNode n;
  n.location = std::move(location);
  n.kind = std::make_unique<SchemaObject>(std::move(object));
  return n;
}

SchemaNode SchemaNode::implicit_array_items() {
  return new_true(std::string(kImplicitArrayItemsLocation));
}

const std::string& SchemaNode::ref_target() const {
  const auto* r = std::get_if<2>(&kind);
  if (r == nullptr) base::fatal("schema node is not a reference");
  return r->target;
}

const std::string* SchemaNode::ref_target_if() const {
  const auto* r = std::get_if<2>(&kind);
  return r == nullptr ? nullptr : &r->target;
}

const SchemaObject& SchemaNode::object() const {
  const auto* p = std::get_if<3>(&kind);
  if (p == nullptr || !*p) base::fatal("schema node is not an object schema");
  return **p;
}

SchemaObject& SchemaNode::mutable_object() {
  auto* p = std::get_if<3>(&kind);
  if (p == nullptr || !*p) base::fatal("schema node is not an object schema");
  return **p;
}

const SchemaObject* SchemaNode::object_if() const {
  const auto* p = std::get_if<3>(&kind);
  return p == nullptr ? nullptr : p->get();
}

SchemaObject* SchemaNode::mutable_object_if() {
  auto* p = std::get_if<3>(&kind);
  return p == nullptr ? nullptr : p->get();
}

bool SchemaObject::is_empty() const {
  return !type && !const_value && !enum_values && !object && !array && !string && !number &&
         !not_schema && any_of.empty() && one_of.empty() && all_of.empty();
}

bool SchemaObject::type_contains(JsonType t) const {
  if (!type) return false;
  for (const JsonType x : *type) {
    if (x == t) return true;
  }
  return false;
}

SchemaObject SchemaObject::combinator_siblings() const {
  SchemaObject out;
  std::vector<CopyTask> work;
  copy_object_fields(*this, out, /*with_combinators=*/false, work);
  run_copy_tasks(work);
  return out;
}

}  // namespace quorvel::json_schema
