// SPDX-License-Identifier: MIT
// tavrix-filter: runs the module's filters on image files, as a host would.
// The program lives in libtavrix_camera, which the Python package loads too.
#include "tavrix/camera.h"

int main(int argc, char** argv) { return tavrix_camera_main(argc, argv); }
