// Runtime section emitter: layout choice (see runtime_section_emitter.hpp).
#include "quorvel/weighted_automata/runtime_section_emitter.hpp"

#include "quorvel/weighted_automata/dwf3_layout.hpp"
#include "quorvel/weighted_automata/dwf7_dwf8_sections.hpp"
#include "quorvel/weighted_automata/fast_runtime_dwa.hpp"

namespace quorvel::weighted_automata {

namespace {
// Below these sizes the narrow and chunked layouts are small enough to
// decode at load; the direct image pays off only above them.
constexpr std::size_t kDirectMinStates = 20000;
constexpr std::size_t kDirectMinRanges = 0x40000;
}  // namespace

RuntimeSectionLayout runtime_section_layout_of(std::span<const std::uint8_t> section) {
  if (section.size() < 4 || section[0] != 'D' || section[1] != 'W' || section[2] != 'F' ||
      section[3] < '1' || section[3] > '8') {
    return RuntimeSectionLayout::kOther;
  }
  return static_cast<RuntimeSectionLayout>(section[3] - '1');
}

std::vector<std::uint8_t> packed_runtime_dwa_layout(const PackedRuntimeDwa& dwa) {
  const PackedRuntimeDwaParts& p = dwa.parts();
  std::vector<std::uint8_t> out;
  if (p.backed.has_value() && !p.owned_narrow.has_value()) {
    const std::span<const std::uint8_t> section = p.backed->section();
    out.assign(section.begin(), section.end());
    return out;
  }
  if (const auto len = dwa.narrow_section_len(); len.has_value()) {
    out.resize(static_cast<std::size_t>(*len));
    if (write_dwf8_section(dwa, out)) return out;
    out.clear();
    packed_runtime_dwa_fast_wire_emit(dwa, out);
    return out;
  }
  if (!p.backed.has_value() && p.flat_token_ranges_u16.has_value() && p.flat_token_spans.has_value() &&
      (p.states.size() >= kDirectMinStates || p.flat_token_ranges_u16->size() >= kDirectMinRanges)) {
    if (!append_dwf7_section(dwa, out).first) packed_runtime_dwa_fast_wire_emit(dwa, out);
    return out;
  }
  // The narrow DWF5 / DWF6 writer would be offered the section here.
  if (auto dwf3 = write_dwf3_section(dwa); dwf3.has_value()) return std::move(*dwf3);
  packed_runtime_dwa_fast_wire_emit(dwa, out);
  return out;
}

}  // namespace quorvel::weighted_automata
