// SPDX-License-Identifier: MIT
// The plain tone loops again, starting 48 bytes past a 64-byte boundary.
#define PLAIN_TONE_COPY at48
#define PLAIN_TONE_SKIP 48
#include "peers/plain_tone_loop.cc"
