// SPDX-License-Identifier: MIT
// What a camera raw file may make its reader allocate: the images a
// TIFF-based file (DNG, CR2, NEF, ARW, ...) describes, checked against the
// bytes the file holds before any decoder sees them, and the bound of the
// densest coding any raw compression allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrix::tool {

// How many bytes of decoded samples a file of `file_size` bytes can hold
// at most: 16-bit samples, at least one bit of coded data per sample
// (lossless JPEG and every vendor coding), or for deflate (at most about
// 1,032 bytes out per byte in) and lossy JPEG (a few bits per 8 x 8 block)
// many more.
struct raw_density {
  bool deflate = false, lossy_jpeg = false;
  int64_t most_samples(int64_t file_size) const;
};

// Walks the IFDs of a TIFF-based file (the chain from IFD 0 and their
// SubIFDs) and throws tool_error("NAME: ...") when an image's strips or
// tiles lie beyond the end of the file, when their byte counts cannot hold
// the image they describe (uncompressed: every byte; lossless JPEG: one bit
// per sample; deflate: 1 / 1032 of the bytes), or when lossless JPEG data
// does not start as JPEG data. Files that are not TIFF-based are left to
// the decoder. Returns what the images' compressions allow.
raw_density check_camera_file(const uint8_t* data, size_t size, const std::string& name);

}  // namespace tavrix::tool
