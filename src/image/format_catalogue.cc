// SPDX-License-Identifier: MIT
// The catalogue of pixel-format codes and its lookups: the one place that
// knows a code's depth, Bayer phase and layout.
#include "image/image.h"

namespace tavrix {
namespace {

struct format_entry {
  uint32_t code;
  uint8_t bits_per_pixel;
  uint8_t phase;
  bool luma_chroma;
};

// The mosaics of one sample per pixel at 8 or 16 bits, which the families
// read, are those of the public header's Bayer table.
constexpr bool in_bayer_table(uint32_t code) {
  for (const tavrix_bayer_code& b : tavrix_bayer_codes)
    if (b.fourcc == code) return true;
  return false;
}

constexpr format_entry catalogue[] = {
    {fourcc("BY8 "), 8, 1, false},  {fourcc("BA81"), 8, 0, false},
    {fourcc("RGGB"), 8, 3, false},  {fourcc("GRBG"), 8, 2, false},
    {fourcc("GBRG"), 8, 1, false},  {fourcc("BA16"), 16, 2, false},
    {fourcc("GB16"), 16, 1, false}, {fourcc("BG16"), 16, 0, false},
    {fourcc("RG16"), 16, 3, false}, {fourcc("BGCP"), 12, 0, false},
    {fourcc("GBCP"), 12, 1, false}, {fourcc("GRCP"), 12, 2, false},
    {fourcc("RGCP"), 12, 3, false}, {fourcc("BGCp"), 12, 0, false},
    {fourcc("GBCp"), 12, 1, false}, {fourcc("GRCp"), 12, 2, false},
    {fourcc("RGCp"), 12, 3, false}, {fourcc("BGDP"), 12, 0, false},
    {fourcc("GBDP"), 12, 1, false}, {fourcc("GRDP"), 12, 2, false},
    {fourcc("RGDP"), 12, 3, false}, {fourcc("BGAp"), 0, 0, false},
    {fourcc("GBAp"), 0, 1, false},  {fourcc("GRAp"), 0, 2, false},
    {fourcc("RGAp"), 0, 3, false},  {fourcc("CBY0"), 9, 2, false},
    {fourcc("CBY1"), 9, 3, false},  {fourcc("CBY2"), 9, 1, false},
    {fourcc("CBY3"), 9, 0, false},  {fourcc("CY60"), 9, 1, false},
    {fourcc("Y800"), 8, 1, true},   {fourcc("Y16 "), 16, 1, true},
    {fourcc("Y12P"), 12, 1, false}, {fourcc("Y12p"), 12, 1, false},
    {fourcc("Y1DP"), 12, 1, false}, {fourcc("YGB0"), 16, 1, true},
    {fourcc("YGB1"), 16, 1, true},  {fourcc("RGB3"), 24, 1, false},
    {fourcc("RGB4"), 32, 1, false}, {fourcc("RGB6"), 64, 1, false},
    {fourcc("RGB8"), 8, 1, false},  {fourcc("YU8p"), 24, 1, true},
    {fourcc("YUGp"), 48, 1, true},  {fourcc("YUfp"), 96, 1, true},
    {fourcc("I420"), 12, 1, true},  {fourcc("Y411"), 12, 1, false},
    {fourcc("IYU1"), 12, 1, true},  {fourcc("IYU2"), 24, 1, true},
    {fourcc("YUY2"), 16, 1, true},  {fourcc("UYVY"), 16, 1, true},
    {fourcc("YV16"), 16, 1, true},  {fourcc("MJPG"), 24, 1, false},
};

// The public table agrees with the catalogue on every code's depth and phase.
constexpr bool bayer_table_agrees() {
  for (const tavrix_bayer_code& b : tavrix_bayer_codes) {
    bool found = false;
    for (const format_entry& e : catalogue)
      if (e.code == b.fourcc)
        found = e.bits_per_pixel == b.bits_per_sample && e.phase == b.phase && !e.luma_chroma;
    if (!found) return false;
  }
  return true;
}
static_assert(bayer_table_agrees());

const format_entry* find_format(uint32_t code) {
  for (const format_entry& e : catalogue)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

unsigned bayer_phase(uint32_t code) {
  const format_entry* e = find_format(code);
  return e ? e->phase : 1u;
}

int fourcc_bits_per_pixel(uint32_t code) {
  const format_entry* e = find_format(code);
  return e ? e->bits_per_pixel : 0;
}

bool fourcc_is_luma_chroma(uint32_t code) {
  const format_entry* e = find_format(code);
  return e && e->luma_chroma;
}

format_layout fourcc_layout(uint32_t code) {
  if (in_bayer_table(code)) return format_layout::bayer;
  if (code == fourcc("Y800") || code == fourcc("Y16 ")) return format_layout::monochrome;
  return format_layout::other;
}

bool is_bayer(uint32_t code, int bits_per_sample) {
  return fourcc_layout(code) == format_layout::bayer && fourcc_bits_per_pixel(code) == bits_per_sample;
}

}  // namespace tavrix
