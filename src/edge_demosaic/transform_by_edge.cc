// Placeholder until the family is built.
#include "filter_module/filters.h"

namespace tavrix {

void transform_by_edge(image_buffer*, const image_buffer*, const color_transform_params*) {}

}  // namespace tavrix
