// SPDX-License-Identifier: MIT
#include "camera/dng_opcodes.h"

#include <array>
#include <cmath>
#include <cstring>
#include <set>

#include "host/tool_error.h"

namespace tavrix::tool {
namespace {

constexpr uint16_t tag_sub_ifds = 330, tag_opcode_list1 = 51008, tag_opcode_list2 = 51009;

// Big-endian fields of an opcode list, each read checked against its end.
class be_reader {
 public:
  be_reader(const uint8_t* p, size_t n, const std::string& what) : p_(p), n_(n), what_(what) {}
  uint32_t u32() {
    need(4);
    const uint32_t v = uint32_t(p_[at_]) << 24 | uint32_t(p_[at_ + 1]) << 16 |
                       uint32_t(p_[at_ + 2]) << 8 | p_[at_ + 3];
    at_ += 4;
    return v;
  }
  int whole(uint32_t limit) {
    const uint32_t v = u32();
    if (v > limit) fail("a value " + std::to_string(v) + " beyond " + std::to_string(limit));
    return int(v);
  }
  double f64() {
    const uint64_t hi = u32(), lo = u32();
    const uint64_t bits = hi << 32 | lo;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  float f32() {
    const uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  void skip(size_t k) {
    need(k);
    at_ += k;
  }
  size_t at() const { return at_; }
  [[noreturn]] void fail(const std::string& why) const {
    throw tool_error(what_ + ": malformed DNG opcode list (" + why + ")");
  }

 private:
  void need(size_t k) const {
    if (k > n_ - at_) fail("cut short");
  }
  const uint8_t* p_;
  size_t n_, at_ = 0;
  const std::string& what_;
};

constexpr uint32_t coordinate_limit = 1u << 20;

void parse_gain_map(be_reader& r, dng_opcodes& out) {
  gain_map g;
  g.top = r.whole(coordinate_limit);
  g.left = r.whole(coordinate_limit);
  g.bottom = r.whole(coordinate_limit);
  g.right = r.whole(coordinate_limit);
  const uint32_t plane = r.u32();
  r.u32();  // planes
  g.row_pitch = r.whole(coordinate_limit);
  g.col_pitch = r.whole(coordinate_limit);
  g.points_v = r.whole(1u << 14);
  g.points_h = r.whole(1u << 14);
  g.spacing_v = r.f64();
  g.spacing_h = r.f64();
  g.origin_v = r.f64();
  g.origin_h = r.f64();
  const int planes = r.whole(16);
  if (g.row_pitch < 1 || g.col_pitch < 1 || g.points_v < 1 || g.points_h < 1 || planes < 1)
    r.fail("a gain map without points or pitch");
  if (!(g.spacing_v > 0 && g.spacing_h > 0) || !std::isfinite(g.origin_v) ||
      !std::isfinite(g.origin_h) || !std::isfinite(g.spacing_v) || !std::isfinite(g.spacing_h))
    r.fail("a gain map spacing that is not positive");
  g.gains.resize(size_t(g.points_v) * size_t(g.points_h));
  for (float& v : g.gains) {
    v = r.f32();
    if (!(v >= 0 && v <= 1024)) r.fail("a gain outside 0..1024");
    r.skip(4 * size_t(planes - 1));
  }
  // A mosaic is one plane; maps for further planes do not apply.
  if (plane == 0) out.maps.push_back(std::move(g));
}

}  // namespace

void parse_opcode_list(const uint8_t* data, size_t size, dng_opcodes& out, const std::string& what) {
  be_reader r(data, size, what);
  const uint32_t count = r.u32();
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t id = r.u32();
    r.u32();  // DNG version
    r.u32();  // flags
    const uint32_t bytes = r.u32();
    const size_t start = r.at();
    r.skip(bytes);
    be_reader p(data + start, bytes, what);
    switch (id) {
      case opcode_fix_bad_pixels_constant:
        out.defects.constant = p.whole(65535);
        break;
      case opcode_fix_bad_pixels_list: {
        p.u32();  // Bayer phase: the mosaic's layout is known already
        const int points = p.whole(1u << 24), rects = p.whole(1u << 24);
        for (int i = 0; i < points; ++i) {
          const int row = p.whole(coordinate_limit), col = p.whole(coordinate_limit);
          out.defects.points.push_back({row, col});
        }
        for (int i = 0; i < rects; ++i) {
          std::array<int, 4> q{};
          for (int& v : q) v = p.whole(coordinate_limit);
          out.defects.rects.push_back(q);
        }
        break;
      }
      case opcode_gain_map:
        parse_gain_map(p, out);
        break;
      default:
        out.skipped.push_back(std::to_string(id));
    }
  }
}

dng_opcodes read_dng_opcodes(const uint8_t* data, size_t size, const std::string& what) {
  dng_opcodes out;
  if (size < 8) return out;
  const bool little = data[0] == 'I' && data[1] == 'I';
  if (!little && !(data[0] == 'M' && data[1] == 'M')) return out;
  auto u16 = [&](size_t at) -> uint32_t {
    return little ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return out;
  std::vector<uint32_t> pending{u32(4)};
  std::set<uint32_t> seen;
  while (!pending.empty() && seen.size() < 64) {
    const uint32_t ifd = pending.back();
    pending.pop_back();
    if (ifd == 0 || ifd > size - 2 || !seen.insert(ifd).second) continue;
    const uint32_t entries = u16(ifd);
    if (entries > (size - ifd - 2) / 12) continue;
    for (uint32_t e = 0; e < entries; ++e) {
      const size_t at = ifd + 2 + 12 * size_t(e);
      const uint32_t tag = u16(at), type = u16(at + 2), count = u32(at + 4);
      if (tag == tag_sub_ifds && (type == 4 || type == 13) && count <= 16) {
        if (count == 1)
          pending.push_back(u32(at + 8));
        else if (u32(at + 8) <= size && count * 4 <= size - u32(at + 8))
          for (uint32_t i = 0; i < count; ++i) pending.push_back(u32(u32(at + 8) + 4 * i));
      } else if ((tag == tag_opcode_list1 || tag == tag_opcode_list2) && count > 4) {
        const uint32_t offset = u32(at + 8);
        if (offset > size || count > size - offset)
          throw tool_error(what + ": malformed DNG opcode list (beyond the file's end)");
        parse_opcode_list(data + offset, count, out, what);
      }
    }
    const size_t next = ifd + 2 + 12 * size_t(entries);
    if (next + 4 <= size) pending.push_back(u32(next));
  }
  return out;
}

namespace {

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put_f64(std::vector<uint8_t>& b, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_u32(b, uint32_t(bits >> 32));
  put_u32(b, uint32_t(bits));
}
void put_f32(std::vector<uint8_t>& b, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_u32(b, bits);
}
void put_opcode(std::vector<uint8_t>& list, uint32_t id, const std::vector<uint8_t>& params) {
  put_u32(list, id);
  put_u32(list, 0x01030000);  // DNG 1.3, where opcodes begin
  put_u32(list, 0);
  put_u32(list, uint32_t(params.size()));
  list.insert(list.end(), params.begin(), params.end());
}

}  // namespace

std::vector<uint8_t> encode_opcode_list(const defect_list& defects,
                                        const std::vector<gain_map>& maps) {
  std::vector<uint8_t> list;
  uint32_t count = 0;
  put_u32(list, 0);
  if (defects.constant) {
    std::vector<uint8_t> p;
    put_u32(p, uint32_t(*defects.constant));
    put_u32(p, 0);
    put_opcode(list, opcode_fix_bad_pixels_constant, p);
    ++count;
  }
  if (!defects.points.empty() || !defects.rects.empty()) {
    std::vector<uint8_t> p;
    put_u32(p, 0);
    put_u32(p, uint32_t(defects.points.size()));
    put_u32(p, uint32_t(defects.rects.size()));
    for (const auto& q : defects.points)
      for (int v : q) put_u32(p, uint32_t(v));
    for (const auto& q : defects.rects)
      for (int v : q) put_u32(p, uint32_t(v));
    put_opcode(list, opcode_fix_bad_pixels_list, p);
    ++count;
  }
  for (const gain_map& g : maps) {
    std::vector<uint8_t> p;
    for (int v : {g.top, g.left, g.bottom, g.right, 0, 1, g.row_pitch, g.col_pitch, g.points_v,
                  g.points_h})
      put_u32(p, uint32_t(v));
    for (double d : {g.spacing_v, g.spacing_h, g.origin_v, g.origin_h}) put_f64(p, d);
    put_u32(p, 1);
    for (float v : g.gains) put_f32(p, v);
    put_opcode(list, opcode_gain_map, p);
    ++count;
  }
  for (int k = 0; k < 4; ++k) list[size_t(k)] = uint8_t(count >> (24 - 8 * k));
  return list;
}

}  // namespace tavrix::tool
