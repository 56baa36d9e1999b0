/* SPDX-License-Identifier: MIT */
/*
 * tavrix image filters: the one public header of the modules
 * tavrix_img_filter_dll_avx2 (x86-64 with AVX2 and FMA) and
 * tavrix_img_filter (portable: every x86-64 processor and aarch64, with the
 * same export, families, formats and bytes).
 *
 * A host loads the module, calls tavrix_img_filter_get_function_address()
 * with a family name to get that family's getter, asks the getter for the
 * filter that fits a destination/source format pair (and the processor's
 * capability bits), casts the result to the family's filter type below and
 * calls it once per frame or strip. A null result is the only refusal.
 *
 * Usable from C99 and C++.
 */
#ifndef TAVRIX_IMG_FILTER_H
#define TAVRIX_IMG_FILTER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

/* ---- version: the project's VERSION in CMakeLists.txt, which refuses to
 * configure when these numbers differ from it ---- */

#define TAVRIX_IMG_FILTER_VERSION_MAJOR 0
#define TAVRIX_IMG_FILTER_VERSION_MINOR 1
#define TAVRIX_IMG_FILTER_VERSION_PATCH 0
#define TAVRIX_IMG_FILTER_VERSION_STRING "0.1.0"
/* One number for comparisons: major * 10000 + minor * 100 + patch. */
#define TAVRIX_IMG_FILTER_VERSION                                      \
  (TAVRIX_IMG_FILTER_VERSION_MAJOR * 10000 +                           \
   TAVRIX_IMG_FILTER_VERSION_MINOR * 100 + TAVRIX_IMG_FILTER_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* The one exported function: dllexport in the Windows DLL, default
 * visibility in the ELF module (everything else is hidden). Hosts see a
 * plain declaration; most load the module at run time and look the export
 * up by name. */
#if defined(TAVRIX_BUILDING_MODULE) && defined(_WIN32)
#define TAVRIX_EXPORT __declspec(dllexport)
#elif defined(TAVRIX_BUILDING_MODULE)
#define TAVRIX_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIX_EXPORT
#endif

/* ---- pixel-format codes: four characters, the first in the low byte ---- */

#define TAVRIX_FOURCC(a, b, c, d)                                  \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) |        \
   ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* Bayer codes: the colours of the first two pixels of line 0, then of line 1
 * (RGGB: red, green / green, blue). The codes are the module's own: "BA16"
 * is GRBG, "BY8 " is GBRG. OpenCV names the same data shifted by one pixel
 * (RGGB data is its "BayerBG"). */
enum {
  /* 8-bit Bayer mosaics */
  TAVRIX_FOURCC_BY8 = 0x20385942,  /* "BY8 ": G B / R G */
  TAVRIX_FOURCC_BA81 = 0x31384142, /* "BA81": B G / G R (V4L2 SBGGR8) */
  TAVRIX_FOURCC_RGGB = 0x42474752, /* "RGGB": R G / G B */
  TAVRIX_FOURCC_GRBG = 0x47425247, /* "GRBG": G R / B G */
  TAVRIX_FOURCC_GBRG = 0x47524247, /* "GBRG": G B / R G */
  /* 16-bit Bayer mosaics, samples in host byte order */
  TAVRIX_FOURCC_BA16 = 0x36314142, /* "BA16": G R / B G (V4L2 SGRBG16, 'GR16') */
  TAVRIX_FOURCC_GB16 = 0x36314247, /* "GB16": G B / R G */
  TAVRIX_FOURCC_BG16 = 0x36314742, /* "BG16": B G / G R (V4L2 SBGGR16, 'BYR2') */
  TAVRIX_FOURCC_RG16 = 0x36314752, /* "RG16": R G / G B */
  /* monochrome */
  TAVRIX_FOURCC_Y800 = 0x30303859, /* "Y800" */
  TAVRIX_FOURCC_Y16 = 0x20363159,  /* "Y16 " */
  /* packed RGB, blue first in memory (the order OpenCV calls BGR) */
  TAVRIX_FOURCC_RGB3 = 0x33424752, /* "RGB3": B, G, R bytes */
  TAVRIX_FOURCC_RGB4 = 0x34424752, /* "RGB4": B, G, R, 255 */
  TAVRIX_FOURCC_RGB6 = 0x36424752, /* "RGB6": u16 B, G, R, 65535 */
  /* planar YUV, three full-resolution planes */
  TAVRIX_FOURCC_YU8P = 0x70385559, /* "YU8p": u8 samples */
  TAVRIX_FOURCC_YUGP = 0x70475559, /* "YUGp": u16 samples */
  TAVRIX_FOURCC_YUFP = 0x70665559  /* "YUfp": f32 samples on the 0..65535 scale,
                                      neither rounded nor clamped */
};

/* The Bayer mosaics the filters read, one 8- or 16-bit sample per pixel:
 * each code with its layout (the colours of the first two pixels of line 0,
 * then of line 1, as in the comments above), its phase (the colour at pixel
 * (0, 0): 0 blue, 1 green then blue, 2 green then red, 3 red) and its bits
 * per sample. Where two codes share a layout and depth ("GBRG", "BY8 "),
 * the first is the one to write. The program and the Python package read
 * their Bayer codes from here. */
typedef struct tavrix_bayer_code {
  uint32_t fourcc;
  char layout[5];
  uint8_t phase;
  uint8_t bits_per_sample;
} tavrix_bayer_code;

#if defined(__cplusplus)
#define TAVRIX_CONSTANT_TABLE static constexpr
#elif defined(__GNUC__)
#define TAVRIX_CONSTANT_TABLE static const __attribute__((unused))
#else
#define TAVRIX_CONSTANT_TABLE static const
#endif

#define TAVRIX_BAYER_CODE_COUNT 9
TAVRIX_CONSTANT_TABLE tavrix_bayer_code tavrix_bayer_codes[TAVRIX_BAYER_CODE_COUNT] = {
    {TAVRIX_FOURCC_RGGB, "RGGB", 3, 8},  {TAVRIX_FOURCC_GRBG, "GRBG", 2, 8},
    {TAVRIX_FOURCC_GBRG, "GBRG", 1, 8},  {TAVRIX_FOURCC_BA81, "BGGR", 0, 8},
    {TAVRIX_FOURCC_BY8, "GBRG", 1, 8},   {TAVRIX_FOURCC_BA16, "GRBG", 2, 16},
    {TAVRIX_FOURCC_GB16, "GBRG", 1, 16}, {TAVRIX_FOURCC_BG16, "BGGR", 0, 16},
    {TAVRIX_FOURCC_RG16, "RGGB", 3, 16},
};

/* ---- image records ---- */

/* Source: the lines just before line 0 belong to the same picture. */
#define TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE 1u
/* Source: the lines just after the last line belong to the same picture. */
#define TAVRIX_IMAGE_FLAG_CONTINUES_BELOW 2u
/* Destination: stored top-down (clear: bottom-up, for the filters that
 * honour it). */
#define TAVRIX_IMAGE_FLAG_TOP_DOWN 4u

/* One image. Sample (x, y) of plane k lies at
 * data + y * pitch + k * plane_offset + x * bytes_per_sample; the products
 * are formed in 32-bit arithmetic. */
typedef struct image_buffer {
  uint32_t fourcc;
  int32_t width;
  int32_t height;
  int32_t pitch;         /* bytes from one line to the next; may be negative */
  uint8_t reserved[8];   /* never read or written by a filter */
  uint8_t* data;         /* first byte of line 0 (of plane 0) */
  int32_t plane_offset;  /* planar formats: bytes from one plane to the next */
  uint32_t flags;        /* TAVRIX_IMAGE_FLAG_* */
} image_buffer;

/* The first 16 bytes of an image_buffer: all that getters read. */
typedef struct image_type {
  uint32_t fourcc;
  int32_t width;
  int32_t height;
  int32_t pitch;
} image_type;

/* Colour matrix and picture adjustments (edge demosaic and matrix family). */
typedef struct color_transform_params {
  int16_t matrix[9];     /* row-major, 64 = 1.0 */
  uint8_t apply_matrix;  /* nonzero: matrix applied */
  uint8_t smooth_green;  /* nonzero: edge demosaic smooths green */
  float contrast;        /* 0 neutral */
  float brightness;      /* in units of full scale */
  float saturation;      /* 1 neutral */
  float hue;             /* in half-turns */
} color_transform_params;

/* Gradient demosaic parameters ("get_transform_by_gradient_func"). */
typedef struct demosaic_params {
  float matrix[9];          /* row-major, camera RGB to output RGB; 1 = 1.0 */
  uint8_t apply_matrix;     /* nonzero: matrix applied (else the identity) */
  uint8_t perceptual;       /* nonzero: interpolates the square roots of the
                               samples and squares the result (in linear
                               light again before the matrix) */
  uint8_t significant_bits; /* 16-bit sources: full scale 2^bits - 1; values
                               outside 1..16 mean 16. 8-bit sources: 255 */
  uint8_t reserved;         /* never read */
} demosaic_params;

/* Tone-mapping parameters, passed on every call. */
typedef struct tonemapping_params {
  float intensity;       /* clamped to -8..8 */
  float global_mix;
  float global_level;    /* in units of full scale */
  float contrast;
  float output_gain;     /* in units of full scale */
  float output_offset;   /* in units of full scale */
} tonemapping_params;

#define TAVRIX_TONE_CURVE_ENTRIES 65537

/* Host-owned cache of the tone curve, kept from one call to the next.
 * The filter rebuilds the curve whenever a cached field differs from the
 * call's intensity, global_mix, global_level or contrast, or is NaN; else it
 * uses the curve as it is. So a fresh record must not look valid: a zeroed
 * one used with those four parameters zero would be taken as a cached
 * (all-zero) curve and give a near-white picture. Prepare every fresh record
 * with tavrix_tonemapping_state_init() below; calls that share one record
 * must be serialised. */
typedef struct tonemapping_state {
  float cached_intensity;
  float cached_global_mix;
  float cached_global_level;
  float cached_contrast;
  float tone_curve[TAVRIX_TONE_CURVE_ENTRIES];
  uint8_t unused[12];    /* never read or written */
  float tone_curve_coarse[256];
  float tone_curve_coarse_255[256];
} tonemapping_state;

/* Prepares a fresh state record so that the first tone-mapping call builds
 * the curve: the cached fields become NaN, which never equals a parameter.
 * Only the four cached fields are written; the curve is filled by the call. */
static inline void tavrix_tonemapping_state_init(tonemapping_state* state) {
  const uint32_t quiet_nan = 0x7FC00000u;
  float nan_value;
  memcpy(&nan_value, &quiet_nan, sizeof nan_value);
  state->cached_intensity = nan_value;
  state->cached_global_mix = nan_value;
  state->cached_global_level = nan_value;
  state->cached_contrast = nan_value;
}

/* ---- family names, for tavrix_img_filter_get_function_address() ---- */

#define TAVRIX_FAMILY_TRANSFORM_BY_MATRIX "get_transform_by_matrix_func"
#define TAVRIX_FAMILY_TRANSFORM_BY_EDGE "get_transform_by_edge_func"
#define TAVRIX_FAMILY_SHARPNESS_DENOISE "get_sharpness_denoise_func"
#define TAVRIX_FAMILY_TONEMAPPING "get_tonemapping_func"
#define TAVRIX_FAMILY_IMAGE_TRANSFORM "get_image_transform_func"
#define TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT "get_transform_by_gradient_func"

/* ---- the smallest images the getters accept ---- */

/* Matrix family: even source width of at least 20 (8-bit Bayer) or 12
 * (16-bit Bayer). */
#define TAVRIX_MATRIX_MIN_WIDTH_8 20
#define TAVRIX_MATRIX_MIN_WIDTH_16 12
/* Edge demosaic: even source width of at least 36, at least 4 lines. */
#define TAVRIX_EDGE_MIN_WIDTH 36
#define TAVRIX_EDGE_MIN_HEIGHT 4
/* Tone mapping: at least 16 pixels by 2 lines. */
#define TAVRIX_TONEMAPPING_MIN_WIDTH 16
#define TAVRIX_TONEMAPPING_MIN_HEIGHT 2
/* Gradient demosaic: an even source width of at least 16 and at least 8
 * lines, in every call (so every strip of a frame has at least 8 lines).
 * With a continuation flag it reads up to TAVRIX_GRADIENT_REACH lines
 * beyond the strip on that side. */
#define TAVRIX_GRADIENT_MIN_WIDTH 16
#define TAVRIX_GRADIENT_MIN_HEIGHT 8
#define TAVRIX_GRADIENT_REACH 7
/* "YU8p" to "RGB3"/"RGB4": destination width of at least 32. */
#define TAVRIX_YU8P_MIN_DST_WIDTH 32

/* ---- the smallest images the filters convert ----
 * The getters accept smaller records of these families, but a call on an
 * image below these sizes writes nothing. */

/* Matrix family: an even number of lines, at least 4, or at least 2 in a
 * strip with a continuation flag. */
#define TAVRIX_MATRIX_MIN_HEIGHT 4
#define TAVRIX_MATRIX_MIN_STRIP_HEIGHT 2
/* Edge demosaic: a strip with a continuation flag may have 2 lines. */
#define TAVRIX_EDGE_MIN_STRIP_HEIGHT 2
/* Sharpness and denoise: at least 8 pixels by 2 lines. With denoising, the
 * chroma planes of "YUGp" are smoothed only from 24 pixels by 8 lines and
 * copied below that, so strips of a frame need at least 8 lines each. */
#define TAVRIX_SHARPNESS_MIN_WIDTH 8
#define TAVRIX_SHARPNESS_MIN_HEIGHT 2
#define TAVRIX_SHARPNESS_CHROMA_MIN_WIDTH 24
#define TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT 8

/* ---- functions ---- */

/* cpu_features: the value-0x400 bit announces AVX2 (and FMA). The AVX2
 * module's getters refuse every call without it; the portable module's
 * getters ignore the bits and choose their rows from what the processor
 * itself reports. */
#define TAVRIX_CPU_FEATURE_AVX2 0x400

typedef void* (*filter_getter)(const image_type* dst, const image_type* src,
                               int32_t cpu_features);
typedef void* (*in_place_filter_getter)(const image_type* image,
                                        int32_t cpu_features);

/* "get_transform_by_matrix_func" and "get_transform_by_edge_func" */
typedef void (*transform_by_matrix_fn)(image_buffer* dst,
                                       const image_buffer* src,
                                       const color_transform_params* params);
typedef void (*transform_by_edge_fn)(image_buffer* dst,
                                     const image_buffer* src,
                                     const color_transform_params* params);
/* "get_sharpness_denoise_func". "YUGp" with denoise_level not 0: the chroma
 * planes are smoothed only in a call of at least 8 lines (and 24 pixels) and
 * copied in a shorter one, so strips (continuation flags) equal one call on
 * the whole frame only when every strip has at least 8 lines. */
typedef void (*sharpness_denoise_fn)(image_buffer* dst,
                                     const image_buffer* src,
                                     int32_t sharpness_level,
                                     int32_t denoise_level);
/* "get_tonemapping_func": works in place; scratch needs 256 * width bytes.
 * It honours no continuation flags: on a mosaic each line's adaptation
 * reads the line below it (the last line a copy of the line above), so a
 * frame cut into strips needs a recipe to equal one call. Before any strip
 * starts, copy each strip's window (its last two lines and the next
 * strip's first line, strips of even heights); convert every strip with
 * its own state and scratch; then convert each window on its own and put
 * its middle line over the strip's last line. libtavrix_camera does this
 * (tavrix/camera.h, tavrix_camera_tonemap_*). "Y16 " is a point mapping:
 * its strips need no windows. */
typedef void (*tonemapping_fn)(image_buffer* image,
                               const tonemapping_params* params,
                               tonemapping_state* state, uint8_t* scratch,
                               uint64_t scratch_size);
/* "get_image_transform_func" */
typedef void (*image_transform_fn)(image_buffer* dst, const image_buffer* src);
/* "get_transform_by_gradient_func": any 8- or 16-bit Bayer source to
 * "RGB3", "RGB4", "RGB6", "YUGp" or "YUfp" */
typedef void (*transform_by_gradient_fn)(image_buffer* dst,
                                         const image_buffer* src,
                                         const demosaic_params* params);

/* The module's one export: the getter of a family, or null. */
TAVRIX_EXPORT void* tavrix_img_filter_get_function_address(const char* name);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* ---- layout checks ---- */
#ifdef __cplusplus
#define TAVRIX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TAVRIX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

TAVRIX_STATIC_ASSERT(sizeof(image_buffer) == 40, "image_buffer is 40 bytes");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, width) == 4, "width");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, height) == 8, "height");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, pitch) == 12, "pitch");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, reserved) == 16, "reserved");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, data) == 24, "data");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, plane_offset) == 32, "plane_offset");
TAVRIX_STATIC_ASSERT(offsetof(image_buffer, flags) == 36, "flags");
TAVRIX_STATIC_ASSERT(sizeof(image_type) == 16, "image_type is 16 bytes");
TAVRIX_STATIC_ASSERT(offsetof(image_type, width) == 4, "image_type width");
TAVRIX_STATIC_ASSERT(offsetof(image_type, height) == 8, "image_type height");
TAVRIX_STATIC_ASSERT(offsetof(image_type, pitch) == 12, "image_type pitch");
TAVRIX_STATIC_ASSERT(sizeof(color_transform_params) == 36,
                     "color_transform_params is 36 bytes");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, matrix) == 0, "matrix");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, apply_matrix) == 18,
                     "apply_matrix");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, smooth_green) == 19,
                     "smooth_green");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, contrast) == 20,
                     "contrast");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, brightness) == 24,
                     "brightness");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, saturation) == 28,
                     "saturation");
TAVRIX_STATIC_ASSERT(offsetof(color_transform_params, hue) == 32, "hue");
TAVRIX_STATIC_ASSERT(sizeof(demosaic_params) == 40,
                     "demosaic_params is 40 bytes");
TAVRIX_STATIC_ASSERT(offsetof(demosaic_params, apply_matrix) == 36,
                     "demosaic apply_matrix");
TAVRIX_STATIC_ASSERT(offsetof(demosaic_params, significant_bits) == 38,
                     "demosaic significant_bits");
TAVRIX_STATIC_ASSERT(sizeof(tonemapping_params) == 24,
                     "tonemapping_params is 24 bytes");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_params, global_mix) == 4, "global_mix");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_params, global_level) == 8,
                     "global_level");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_params, contrast) == 12, "contrast");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_params, output_gain) == 16,
                     "output_gain");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_params, output_offset) == 20,
                     "output_offset");
TAVRIX_STATIC_ASSERT(sizeof(tonemapping_state) == 264224,
                     "tonemapping_state is 264,224 bytes");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, cached_global_mix) == 4,
                     "cached_global_mix");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, cached_global_level) == 8,
                     "cached_global_level");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, cached_contrast) == 12,
                     "cached_contrast");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, tone_curve) == 16,
                     "tone_curve");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, unused) == 262164, "gap");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, tone_curve_coarse) == 262176,
                     "tone_curve_coarse");
TAVRIX_STATIC_ASSERT(offsetof(tonemapping_state, tone_curve_coarse_255) ==
                         263200,
                     "tone_curve_coarse_255");

#endif /* TAVRIX_IMG_FILTER_H */
