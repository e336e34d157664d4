// JPEG reader: the floating-point inverse DCT of one 8 x 8 block, in double precision as the
// decoder defines it, built for any processor, with AVX2 and with AVX-512 for those that have
// them. The build is chosen at start from what the processor reports, never by the dynamic
// loader (an ifunc resolver runs before sanitizer runtimes start). Every build gives exactly the
// same samples: each lane does the scalar arithmetic in the scalar order, and this file is
// compiled without contracting a multiply and an add into one rounding.
#include <atomic>
#include <cstring>

#include "skin/jpeg.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define JPEG_HAVE_AVX2_BUILD 1
#define JPEG_AVX2 __attribute__((target("avx2")))
#endif

// The Loeffler-Ligtenberg-Moschytz 1-D inverse transform with the IJG accurate constants, in
// place on d[0..7]; T is double or a vector of doubles (one transform per lane).
template <typename T>
__attribute__((always_inline)) static inline void JpegIdct1D(T *d) {
  T z1 = (d[2] + d[6]) * 0.5411961;
  const T t2 = z1 + d[6] * -1.847759065;
  const T t3 = z1 + d[2] * 0.765366865;
  const T t0 = d[0] + d[4];
  const T t1 = d[0] - d[4];
  const T t10 = t0 + t3;
  const T t13 = t0 - t3;
  const T t11 = t1 + t2;
  const T t12 = t1 - t2;
  T p0 = d[7], p1 = d[5], p2 = d[3], p3 = d[1];
  z1 = p0 + p3;
  T z2 = p1 + p2;
  T z3 = p0 + p2;
  T z4 = p1 + p3;
  const T z5 = (z3 + z4) * 1.175875602;
  p0 = p0 * 0.298631336;
  p1 = p1 * 2.053119869;
  p2 = p2 * 3.072711026;
  p3 = p3 * 1.50132111;
  z1 = z1 * -0.899976223;
  z2 = z2 * -2.562915447;
  z3 = z3 * -1.96157056 + z5;
  z4 = z4 * -0.390180644 + z5;
  p0 = p0 + z1 + z3;
  p1 = p1 + z2 + z4;
  p2 = p2 + z2 + z3;
  p3 = p3 + z1 + z4;
  d[0] = t10 + p3;
  d[7] = t10 - p3;
  d[1] = t11 + p2;
  d[6] = t11 - p2;
  d[2] = t12 + p1;
  d[5] = t12 - p1;
  d[3] = t13 + p0;
  d[4] = t13 - p0;
}

// ---- any processor ----------------------------------------------------------------------------

// Four doubles handled together; the compiler splits them into the vector width it has.
typedef double JpegLanes __attribute__((vector_size(32)));
typedef int32_t JpegIntLanes __attribute__((vector_size(16)));
typedef int16_t JpegShortLanes __attribute__((vector_size(8)));
typedef uint8_t JpegByteLanes __attribute__((vector_size(4)));

// Row-pass outputs are truncated toward zero and kept as their low 16 bits; clamping to the
// 32-bit range first makes the conversion defined for any double.
static void JpegIdctPortable(uint8_t *output, int stride, const int16_t *coefficients, int16_t *scratch) {
  memcpy(scratch, coefficients, 64 * sizeof(int16_t));
  // Rows four at a time, as lanes; a group whose rows have no AC entries is copied, which is
  // what the transform would give for it.
  for (int group = 0; group < 8; group += 4) {
    int16_t *rows = scratch + 8 * group;
    int ac = 0;
    for (int r = 0; r < 4; r++) {
      const int16_t *s = rows + 8 * r;
      ac |= s[1] | s[2] | s[3] | s[4] | s[5] | s[6] | s[7];
    }
    if (ac == 0) {
      for (int r = 0; r < 4; r++) {
        for (int i = 1; i < 8; i++) rows[8 * r + i] = rows[8 * r];
      }
      continue;
    }
    JpegLanes d[8];
    for (int i = 0; i < 8; i++) {
      d[i] = JpegLanes{static_cast<double>(rows[i]), static_cast<double>(rows[8 + i]), static_cast<double>(rows[16 + i]),
                       static_cast<double>(rows[24 + i])};
    }
    JpegIdct1D(d);
    for (int i = 0; i < 8; i++) {
      JpegLanes value = d[i];
      value = value > 2147483647.0 ? JpegLanes{2147483647.0, 2147483647.0, 2147483647.0, 2147483647.0} : value;
      value = value < -2147483648.0 ? JpegLanes{-2147483648.0, -2147483648.0, -2147483648.0, -2147483648.0} : value;
      const JpegShortLanes whole = __builtin_convertvector(__builtin_convertvector(value, JpegIntLanes), JpegShortLanes);
      for (int r = 0; r < 4; r++) rows[8 * r + i] = whole[r];
    }
  }
  int lowerRows = 0;
  for (int i = 8; i < 64; i++) lowerRows |= scratch[i];
  if (lowerRows == 0) {
    // Every column has only its first entry: eight flat columns.
    uint8_t flat[8];
    for (int c = 0; c < 8; c++) flat[c] = JPEG_Sample(scratch[c]);
    for (int i = 0; i < 8; i++) memcpy(output + stride * i, flat, 8);
    return;
  }
  // Columns whose entries 1 to 7 are zero come out of the full transform as eight copies of
  // entry 0, so no column needs a path of its own.
  for (int half = 0; half < 8; half += 4) {
    JpegLanes d[8];
    for (int i = 0; i < 8; i++) {
      const int16_t *s = scratch + 8 * i + half;
      d[i] = JpegLanes{static_cast<double>(s[0]), static_cast<double>(s[1]), static_cast<double>(s[2]),
                       static_cast<double>(s[3])};
    }
    JpegIdct1D(d);
    // Clamping the quotient to -128..127 before truncating gives the clamped sample directly.
    for (int i = 0; i < 8; i++) {
      JpegLanes eighth = d[i] / 8.0;
      eighth = eighth > 127.0 ? JpegLanes{127.0, 127.0, 127.0, 127.0} : eighth;
      eighth = eighth < -128.0 ? JpegLanes{-128.0, -128.0, -128.0, -128.0} : eighth;
      const JpegByteLanes samples = __builtin_convertvector(__builtin_convertvector(eighth, JpegIntLanes) + 128, JpegByteLanes);
      memcpy(output + stride * i + half, &samples, 4);
    }
  }
}

// ---- AVX2 -------------------------------------------------------------------------------------

#if defined(JPEG_HAVE_AVX2_BUILD)

// An 8 x 8 block of 16-bit values, one row per register, transposed in place.
JPEG_AVX2 __attribute__((always_inline)) static inline void JpegTranspose(__m128i *r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// The low four and the high four 16-bit lanes as doubles.
JPEG_AVX2 __attribute__((always_inline)) static inline __m256d JpegLowToDoubles(__m128i v) {
  return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(v));
}
JPEG_AVX2 __attribute__((always_inline)) static inline __m256d JpegHighToDoubles(__m128i v) {
  return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(v, v)));
}

// Truncated toward zero after clamping to the 32-bit range.
JPEG_AVX2 __attribute__((always_inline)) static inline __m128i JpegTruncate(__m256d v) {
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(-2147483648.0)), _mm256_set1_pd(2147483647.0));
  return _mm256_cvttpd_epi32(v);
}

// One half of a pass: the low or the high four 16-bit lanes of each register, as doubles, through
// the transform.
template <bool High>
JPEG_AVX2 __attribute__((always_inline)) static inline void JpegTransformHalf(const __m128i *r, __m256d *d) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) d[i] = High ? JpegHighToDoubles(r[i]) : JpegLowToDoubles(r[i]);
  JpegIdct1D(d);
}

// One half of the row pass: four rows as lanes (after the transpose), their outputs truncated,
// as the low 16 bits of four lanes.
template <bool High>
JPEG_AVX2 __attribute__((always_inline)) static inline void JpegRowHalf(const __m128i *r, __m128i *words) {
  __m256d d[8];
  JpegTransformHalf<High>(r, d);
  const __m128i lowWords = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) words[i] = _mm_shuffle_epi8(JpegTruncate(d[i]), lowWords);
}

// One half of the column pass: four columns as lanes, their samples as four 32-bit lanes a row.
template <bool High>
JPEG_AVX2 __attribute__((always_inline)) static inline void JpegColumnHalf(const __m128i *r, __m128i *samples) {
  __m256d d[8];
  JpegTransformHalf<High>(r, d);
  const __m256d least = _mm256_set1_pd(-128.0), most = _mm256_set1_pd(127.0), eighth = _mm256_set1_pd(0.125);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    // Multiplying by 1/8 is exact, as dividing by 8 is; clamping the quotient before truncating
    // gives the clamped sample.
    samples[i] = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(_mm256_mul_pd(d[i], eighth), least), most));
  }
}

JPEG_AVX2 static void JpegIdctAvx2(uint8_t *output, int stride, const int16_t *coefficients, int16_t *) {
  __m128i r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + 8 * i));
  // Rows 4 to 7 of the coefficients, when all zero, give rows of zeros in the row pass.
  const __m128i lowerRows = _mm_or_si128(_mm_or_si128(r[4], r[5]), _mm_or_si128(r[6], r[7]));
  const bool lowerRowsZero = _mm_testz_si128(lowerRows, lowerRows);
  // Row pass: after the transpose r[i] holds entry i of every row, so each lane is one row.
  JpegTranspose(r);
  __m128i top[8], bottom[8];
  JpegRowHalf<false>(r, top);
  if (lowerRowsZero) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) r[i] = top[i];
  } else {
    JpegRowHalf<true>(r, bottom);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) r[i] = _mm_unpacklo_epi64(top[i], bottom[i]);
  }
  // Column pass: back to one row per register, each lane one column.
  JpegTranspose(r);
  __m128i below = _mm_setzero_si128();
#pragma GCC unroll 8
  for (int i = 1; i < 8; i++) below = _mm_or_si128(below, r[i]);
  __m128i left[8], right[8];
  if (_mm_testz_si128(below, below)) {
    // Every column has only its first entry: eight flat columns.
    JpegColumnHalf<false>(r, left);
    JpegColumnHalf<true>(r, right);
    const __m128i words = _mm_add_epi16(_mm_packs_epi32(left[0], right[0]), _mm_set1_epi16(128));
    const __m128i flat = _mm_packus_epi16(words, words);
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) _mm_storel_epi64(reinterpret_cast<__m128i *>(output + stride * i), flat);
    return;
  }
  JpegColumnHalf<false>(r, left);
  JpegColumnHalf<true>(r, right);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    const __m128i words = _mm_add_epi16(_mm_packs_epi32(left[i], right[i]), _mm_set1_epi16(128));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(output + stride * i), _mm_packus_epi16(words, words));
  }
}

// ---- AVX-512 ----------------------------------------------------------------------------------

#define JPEG_AVX512 __attribute__((target("avx2,avx512f,avx512vl")))
// GCC 12 warns about the undefined pass-through operand inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// All eight rows or columns as the lanes of one register, and 32 registers: no pass is split
// and nothing spills.
JPEG_AVX512 __attribute__((always_inline)) static inline __m512d JpegToDoubles8(__m128i v) {
  return _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(v));
}

JPEG_AVX512 static void JpegIdctAvx512(uint8_t *output, int stride, const int16_t *coefficients, int16_t *) {
  __m128i r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(coefficients + 8 * i));
  JpegTranspose(r);
  __m512d d[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) d[i] = JpegToDoubles8(r[i]);
  JpegIdct1D(d);
  const __m512d lowest = _mm512_set1_pd(-2147483648.0), highest = _mm512_set1_pd(2147483647.0);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    // Truncated after clamping to the 32-bit range, then the low 16 bits of each.
    const __m256i whole = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(d[i], lowest), highest));
    r[i] = _mm256_cvtepi32_epi16(whole);
  }
  JpegTranspose(r);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) d[i] = JpegToDoubles8(r[i]);
  JpegIdct1D(d);
  const __m512d least = _mm512_set1_pd(-128.0), most = _mm512_set1_pd(127.0), eighth = _mm512_set1_pd(0.125);
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    const __m256i whole = _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(_mm512_mul_pd(d[i], eighth), least), most));
    const __m128i samples = _mm256_cvtepi32_epi8(_mm256_add_epi32(whole, _mm256_set1_epi32(128)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(output + stride * i), samples);
  }
}

#pragma GCC diagnostic pop

static int JpegCpuLevel() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 2;
  return __builtin_cpu_supports("avx2") ? 1 : 0;
}

#else

static int JpegCpuLevel() { return 0; }
static void JpegIdctAvx2(uint8_t *, int, const int16_t *, int16_t *) {}
static void JpegIdctAvx512(uint8_t *, int, const int16_t *, int16_t *) {}

#endif

// ---- choice -----------------------------------------------------------------------------------

static const int kJpegCpuLevel = JpegCpuLevel();
static std::atomic<int> gJpegLevel{kJpegCpuLevel};

int JPEG_SetVectorLevel(int level) {
  gJpegLevel.store(level < kJpegCpuLevel ? (level < 0 ? 0 : level) : kJpegCpuLevel, std::memory_order_relaxed);
  return JPEG_VectorLevel();
}

int JPEG_VectorLevel() { return gJpegLevel.load(std::memory_order_relaxed); }

void JPEG_IdctBlock(uint8_t *output, int stride, const int16_t *coefficients, int16_t *scratch) {
  switch (JPEG_VectorLevel()) {
    case 2: JpegIdctAvx512(output, stride, coefficients, scratch); break;
    case 1: JpegIdctAvx2(output, stride, coefficients, scratch); break;
    default: JpegIdctPortable(output, stride, coefficients, scratch); break;
  }
}

