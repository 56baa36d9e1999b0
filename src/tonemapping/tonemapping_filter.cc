// Placeholder until the family is built.
#include "filter_module/filters.h"

namespace tavrix {

void tonemapping_filter(image_buffer*, const tonemapping_params*, tonemapping_state*, uint8_t*, uint64_t) {}

}  // namespace tavrix
