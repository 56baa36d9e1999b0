// SPDX-License-Identifier: MIT
// Which set of rows a getter hands out, and the module's rule for the
// host's capability bits. Baseline code. The two modules answer differently
// (filter_module/dll_avx2_module.cc, filter_module/portable_module.cc); the
// getters ask once per call and return the entry point of that set, each
// entry point being the family's filter on one rows table.
#pragma once

#include <cstdint>

namespace tavrix {

// One entry per instruction set of the rows tables. The 128-bit rows
// (*_128.cc) exist on every processor the portable module is built for;
// the same rows built with AVX and FMA (*_128_fma.cc, for processors with
// FMA but without AVX2), the AVX2 rows (*_avx2.cc) and the AVX-512 rows
// (*_avx512.cc, F, BW, DQ and VL) on x86-64 only.
enum class row_set : uint8_t { v128, v128_fma, avx2, avx512 };

// The rows for this processor. The AVX2 module always answers avx2 (its
// getters need the host's AVX2 bit); the portable module asks the processor
// itself (cpuid and xgetbv: AVX2, FMA, AVX and the operating system's saving
// of the vector registers), never the host's bits.
row_set active_row_set();

// Whether the module serves a host that reports `cpu_features`: the AVX2
// module needs TAVRIX_CPU_FEATURE_AVX2, the portable module serves every
// host and ignores the bits.
bool module_serves(int32_t cpu_features);

// The entry points of one format pair, one per row set; null where the
// module has no such rows. A family without AVX-512 rows leaves them null
// and serves a processor with AVX-512 by its AVX2 rows; one without rows
// built with FMA (no fused multiply-add in its 128-bit rows) serves a
// processor with FMA but without AVX2 by its 128-bit rows.
template <typename F>
struct entry_points {
  F* v128;
  F* avx2;
  F* avx512 = nullptr;
  F* v128_fma = nullptr;
};

template <typename F>
F* entry_for(row_set s, const entry_points<F>& e) {
  if (s == row_set::avx512 && e.avx512) return e.avx512;
  if (s == row_set::v128_fma && e.v128_fma) return e.v128_fma;
  return s == row_set::v128 || s == row_set::v128_fma ? e.v128 : e.avx2;
}

// The address of an AVX2 entry point where the module has AVX2 rows (x86-64),
// else null.
#if defined(__x86_64__)
#define TAVRIX_HAS_AVX2_ROWS 1
#define TAVRIX_AVX2_ENTRY(f) (&(f))
#else
#define TAVRIX_HAS_AVX2_ROWS 0
#define TAVRIX_AVX2_ENTRY(f) nullptr
#endif

}  // namespace tavrix
