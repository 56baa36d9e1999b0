// Placeholder until the family is built.
#include "filter_module/filters.h"

namespace tavrix {

void matrix_filter_8(image_buffer*, const image_buffer*, const color_transform_params*) {}
void matrix_filter_16(image_buffer*, const image_buffer*, const color_transform_params*) {}

}  // namespace tavrix
