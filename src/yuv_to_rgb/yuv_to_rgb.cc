// Placeholder until the family is built.
#include "filter_module/filters.h"

namespace tavrix {

void yu8p_to_rgb3(image_buffer*, const image_buffer*) {}
void yu8p_to_rgb4(image_buffer*, const image_buffer*) {}
void yugp_to_rgb6(image_buffer*, const image_buffer*) {}

}  // namespace tavrix
