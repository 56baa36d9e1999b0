/* SPDX-License-Identifier: MIT */
/* tavrix_camera: the camera stages of tavrix-filter as a small C library
 * (libtavrix_camera.so), which the program itself runs on and the Python
 * package loads: reading a camera raw file's mosaic and metadata, the
 * develop sequence (raw corrections, sensor levels, automatic balance and
 * exposure, demosaic, tone mapping, sRGB encoding) into memory, and the
 * recipe for tone mapping a frame in horizontal strips.
 *
 * Every function runs on the caller's thread and keeps nothing between
 * calls; failures return non-zero with one line of text in `message`
 * (truncated to `message_size` bytes, always terminated). The library
 * loads the filter module itself (develop's --module, else beside the
 * running program, else the installed one). */
#ifndef TAVRIX_CAMERA_H
#define TAVRIX_CAMERA_H

#include <stddef.h>
#include <stdint.h>

#include "tavrix/img_filter.h"

#if defined(__GNUC__)
#define TAVRIX_CAMERA_API __attribute__((visibility("default")))
#else
#define TAVRIX_CAMERA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRIX_CAMERA_ABI_VERSION 2

/* A camera raw file's mosaic as the sensor stored it, and its metadata. */
typedef struct tavrix_raw_info {
  int32_t width, height;    /* the visible area */
  char layout[8];           /* "RGGB", "GRBG", "GBRG" or "BGGR" */
  int32_t bits;             /* bits of the samples (from the white level) */
  int32_t black[4];         /* red, green on red lines, green on blue lines, blue */
  int32_t white;            /* saturation level */
  float as_shot_wb[3];      /* gains of red, green, blue (green 1) */
  float camera_to_srgb[9];  /* rows red, green, blue; the identity when unknown */
  char camera[64];          /* make and model */
  /* The camera's colour matrices (a DNG's ColorMatrix1/2, or the one
   * LibRaw knows for the camera): from CIE XYZ to its raw colours, rows
   * red, green, blue, each with the temperature of the light it was
   * calibrated under. They place the locus of plausible lights for
   * --wb auto; with none, a generic camera's. */
  int32_t colour_matrices;        /* how many of the two hold: 0, 1 or 2 */
  float calibration_kelvin[2];
  float xyz_to_camera[2][9];
} tavrix_raw_info;

/* A developed picture: red, green, blue per pixel, top-down, tightly
 * packed, 1 or 2 bytes per sample (host byte order). */
typedef struct tavrix_picture {
  int32_t width, height, bytes_per_sample;
  void* samples; /* released with tavrix_camera_free */
} tavrix_picture;

TAVRIX_CAMERA_API int32_t tavrix_camera_abi_version(void);

/* Reads the camera raw file `path` (anything LibRaw opens with a 2 x 2
 * Bayer mosaic). *samples receives width x height 16-bit samples, line
 * after line, to be released with tavrix_camera_free. */
TAVRIX_CAMERA_API int32_t tavrix_camera_read_raw(const char* path, tavrix_raw_info* info,
                                                 uint16_t** samples, char* message,
                                                 size_t message_size);

/* Runs develop with the command line's arguments `argv` (argc of them:
 * options and, when `mosaic` is null, the input path; no output path) and
 * puts the picture into *picture instead of a file: the same bytes the
 * command line writes. A non-null `mosaic` (info->width x info->height
 * samples) is developed in place of a file, with info's levels, balance
 * and matrix under the options (a file's DNG opcode lists are not part of
 * it: read the file for those). `report` receives the stage lines develop
 * prints. */
TAVRIX_CAMERA_API int32_t tavrix_camera_develop(int32_t argc, const char* const* argv,
                                                const uint16_t* mosaic,
                                                const tavrix_raw_info* info,
                                                tavrix_picture* picture, char* report,
                                                size_t report_size, char* message,
                                                size_t message_size);

TAVRIX_CAMERA_API void tavrix_camera_free(void* p);

/* The program tavrix-filter: argv[0] is the program's name. */
TAVRIX_CAMERA_API int32_t tavrix_camera_main(int32_t argc, char** argv);

/* Tone mapping in strips. The edge demosaic, the matrix family and the
 * sharpness and denoise filter honour the continuation flags, so their
 * strips equal one call; tone mapping does not: it rewrites the image in
 * place and on a mosaic each line's adaptation level reads the line below
 * it (the last line reads a copy of the line above). The recipe:
 *   1. plan strips of even heights (mosaics) with
 *      tavrix_camera_tonemap_plan;
 *   2. before any strip starts, save each strip's window (its last two
 *      lines and the next strip's first line) with
 *      tavrix_camera_tonemap_save_window, into 3 x width x 2 bytes;
 *   3. run tavrix_camera_tonemap_strip for every strip, concurrently if
 *      wished, each with its own tonemapping_state and scratch buffer: it
 *      converts the strip and redoes its last line from the window.
 * The result equals one call on the whole frame. Monochrome ("Y16 ")
 * tone mapping is a point mapping: its strips need no windows (pass
 * null). */

/* Up to `wanted` strips of `height` lines (even heights for a mosaic of
 * code `fourcc`, each at least TAVRIX_TONEMAPPING_MIN_HEIGHT lines) into
 * bounds[2 i] (first line) and bounds[2 i + 1] (end); returns how many. */
TAVRIX_CAMERA_API int32_t tavrix_camera_tonemap_plan(uint32_t fourcc, int32_t height,
                                                     int32_t wanted, int32_t* bounds);

/* Lines end - 2 .. end of `image` into `window` (3 x width samples). */
TAVRIX_CAMERA_API void tavrix_camera_tonemap_save_window(const image_buffer* image, int32_t end,
                                                         uint16_t* window);

/* Lines first .. end - 1 of `image` through `filter`; with a window, the
 * strip's last line is then taken from the window converted on its own. */
TAVRIX_CAMERA_API void tavrix_camera_tonemap_strip(const image_buffer* image, int32_t first,
                                                   int32_t end, uint16_t* window,
                                                   tonemapping_fn filter,
                                                   const tonemapping_params* params,
                                                   tonemapping_state* state, uint8_t* scratch,
                                                   uint64_t scratch_size);

#ifdef __cplusplus
}
#endif

#endif
