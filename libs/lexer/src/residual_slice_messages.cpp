// The fixed messages of the projection and master-slice load checks. One
// builder per message so that the texts live in one place; the loaders
// match on them in their own error reports.

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "quorvel/lexer/residual_master_slice.hpp"

namespace quorvel::lexer::residual_slice_messages {

std::string projection_terminal_mismatch(uint32_t artifact_terminal, uint32_t runtime_terminal) {
  return absl::StrCat("virtual residual projection terminal mismatch: artifact=",
                      artifact_terminal, " runtime=", runtime_terminal);
}
std::string projection_requires_coordinate_runtime() {
  return "virtual residual projection requires coordinate-preserving residual runtime";
}
std::string runtime_lock_poisoned() { return "virtual residual runtime lock poisoned"; }
std::string projection_has_no_oracle() {
  return "virtual residual projection has no bounded-code oracle";
}
std::string projection_body_has_no_width() {
  return "virtual residual projection body has no minimum byte width";
}
std::string projection_future_stencil_overflow() {
  return "virtual residual projection future stencil overflow";
}
std::string projection_lower_bound_exceeds_stencil() {
  return "virtual residual projection lower bound exceeds finite stencil";
}
std::string projection_stencil_overflow() { return "virtual residual projection stencil overflow"; }
std::string projection_dense_coordinate_invalid() {
  return "virtual residual projection dense coordinate is invalid";
}
std::string compact_projection_stencil_overflow() {
  return "virtual residual compact projection stencil overflow";
}
std::string compact_projection_dense_coordinate_invalid() {
  return "virtual residual compact projection dense coordinate is invalid";
}
std::string projection_map_length_mismatch(uint64_t length, uint64_t full_count,
                                           uint64_t compact_count) {
  return absl::StrCat("virtual residual projection map has ", length, " entries, expected ",
                      full_count, " or ", compact_count);
}
std::string projection_state_outside_width(uint32_t width) {
  return absl::StrCat("virtual residual projection references state outside component width ",
                      width);
}
std::string compiled_projection_requires_coordinate_runtime() {
  return "compiled virtual residual projection requires coordinate-preserving runtime";
}
std::string compiled_projection_has_no_oracle() {
  return "compiled virtual residual projection has no bounded-code oracle";
}
std::string compiled_projection_stencil_overflow() {
  return "compiled virtual residual projection stencil overflow";
}
std::string compiled_compact_witness_unavailable() {
  return "compiled residual compact witness is unavailable";
}
std::string compiled_projection_stencil_inconsistent() {
  return "compiled virtual residual projection stencil is inconsistent";
}
std::string compiled_projection_dense_coordinate_invalid() {
  return "compiled virtual residual projection dense coordinate is invalid";
}
std::string compiled_projection_map_length_mismatch(uint64_t length, uint64_t dense_count) {
  return absl::StrCat("compiled virtual residual projection map has ", length,
                      " entries, expected ", dense_count);
}
std::string compiled_projection_state_outside_width(uint32_t width) {
  return absl::StrCat(
      "compiled virtual residual projection references state outside component width ", width);
}
std::string master_slice_runtime_mismatch() {
  return "virtual residual master-slice artifact runtime mismatch";
}
std::string master_slice_has_no_oracle() {
  return "virtual residual master-slice artifact has no liveness oracle";
}
std::string master_slice_shape_mismatch() {
  return "virtual residual master-slice artifact shape mismatch";
}
std::string master_slice_word_count_mismatch() {
  return "virtual residual master-slice artifact word count mismatch";
}
std::string master_slice_invalid_dense_row() {
  return "virtual residual master-slice artifact has invalid dense row";
}
std::string master_slice_pattern_state_out_of_range() {
  return "virtual residual master-slice artifact pattern state is out of range";
}
std::string master_slice_invalid_target_row() {
  return "virtual residual master-slice artifact has invalid target row";
}

}  // namespace quorvel::lexer::residual_slice_messages
