// SPDX-License-Identifier: MIT
// The raw-domain opcodes of a DNG file: the bad-pixel lists
// (FixBadPixelsConstant, FixBadPixelsList) and lens-shading gain maps
// (GainMap) of its OpcodeList1 and OpcodeList2 tags, read from the file's
// TIFF structure (LibRaw does not hand them out). OpcodeList3 acts on
// demosaiced pictures and is left to others.
//
// An opcode list is big-endian whatever the file's byte order: a count,
// then per opcode its identifier, the DNG version it needs, flags (bit 0:
// optional), the byte size of its parameters and the parameters.
#ifndef TAVRIX_TOOLS_CAMERA_DNG_OPCODES_H
#define TAVRIX_TOOLS_CAMERA_DNG_OPCODES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/raw_corrections.h"

namespace tavrix::tool {

struct dng_opcodes {
  defect_list defects;
  std::vector<gain_map> maps;  // frame size left for the caller to set
  std::vector<std::string> skipped;  // identifiers of opcodes not applied
  bool empty() const { return defects.empty() && maps.empty(); }
};

enum dng_opcode_id : uint32_t {
  opcode_fix_bad_pixels_constant = 4,
  opcode_fix_bad_pixels_list = 5,
  opcode_gain_map = 9,
};

// The opcodes of the TIFF file `data` (any IFD: IFD0, its chain and its
// SubIFDs, the raw one being the full-resolution CFA image). A file that is
// not TIFF, or holds no opcode list, gives an empty result; a malformed
// list throws tool_error naming `what`.
dng_opcodes read_dng_opcodes(const uint8_t* data, size_t size, const std::string& what);

// One opcode list's bytes parsed into `out` (for the tests and the reader).
void parse_opcode_list(const uint8_t* data, size_t size, dng_opcodes& out, const std::string& what);

// The bytes of an opcode list holding `defects` and `maps`, for the tests
// and `mosaic`.
std::vector<uint8_t> encode_opcode_list(const defect_list& defects, const std::vector<gain_map>& maps);

}  // namespace tavrix::tool

#endif
