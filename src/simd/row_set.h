// SPDX-License-Identifier: MIT
// Which set of rows the filters of a call use, and the module's rule for
// the host's capability bits. Baseline code: every family's plan asks once
// per call; the two modules answer differently (filter_module/
// dll_avx2_module.cc, filter_module/portable_module.cc).
#pragma once

#include <cstdint>

namespace tavrix {

// One column per instruction set of the rows tables. The 128-bit rows
// (*_128.cc) exist on every processor the portable module is built for;
// the AVX2 rows (*_avx2.cc) on x86-64 only.
enum class row_set : uint8_t { v128, avx2 };
inline constexpr int row_set_count = 2;

// The rows of this call. The AVX2 module always answers avx2 (its getters
// need the host's AVX2 bit); the portable module asks the processor itself
// (cpuid and xgetbv: AVX2, FMA and the operating system's saving of the
// 256-bit registers), never the host's bits.
row_set active_row_set();

// Whether the module serves a host that reports `cpu_features`: the AVX2
// module needs TAVRIX_CPU_FEATURE_AVX2, the portable module serves every
// host and ignores the bits.
bool module_serves(int32_t cpu_features);

// The table of the active row set, from a family's tables by row_set; a
// set without rows on this processor (null) is never active.
template <typename Table>
const Table& active_rows(const Table* const (&tables)[row_set_count]) {
  return *tables[int(active_row_set())];
}

// The rows tables of a family, by row_set. The AVX2 column is null where
// the module is built without AVX2 rows (aarch64).
#if defined(__x86_64__)
#define TAVRIX_ROW_TABLES(avx2_table, v128_table) {&(v128_table), &(avx2_table)}
#else
#define TAVRIX_ROW_TABLES(avx2_table, v128_table) {&(v128_table), nullptr}
#endif

}  // namespace tavrix
