// SPDX-License-Identifier: MIT
// The plain tone loops again, starting 16 bytes past a 64-byte boundary.
#define PLAIN_TONE_COPY at16
#define PLAIN_TONE_SKIP 16
#include "peers/plain_tone_loop.cc"
