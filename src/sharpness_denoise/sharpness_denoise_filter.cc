// Placeholder until the family is built.
#include "filter_module/filters.h"

namespace tavrix {

void sharpness_denoise_filter(image_buffer*, const image_buffer*, int32_t, int32_t) {}

}  // namespace tavrix
