// SPDX-License-Identifier: MIT
// The plain tone loops again, starting 32 bytes past a 64-byte boundary.
#define PLAIN_TONE_COPY at32
#define PLAIN_TONE_SKIP 32
#include "peers/plain_tone_loop.cc"
