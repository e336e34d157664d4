// JPEG reader: the per-pixel loops of the output, a row at a time. A chroma row looks up the
// colour tables' terms of each chroma sample; a pixel row adds each luma sample to the terms of
// the sample that covers it and clamps; a bitmap row spreads the decoder's 3-byte pixels to the
// bitmap's 4 bytes with alpha 255. The last two are built for any processor and with AVX2,
// picked by the decoder's vector level; both builds give the same bytes.
#include <cstring>

#include "skin/bitmap.h"
#include "skin/jpeg.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define JPEG_HAVE_AVX2_BUILD 1
#define JPEG_AVX2 __attribute__((target("avx2")))
#endif

static inline uint8_t JpegClamp(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Pixels x from `from` on; the terms are indexed by chroma sample, Wide pixels to a sample.
template <int RedAt, int Wide>
__attribute__((always_inline)) static inline void JpegPixelLoop(uint8_t *__restrict out, const uint8_t *__restrict luma,
                                                                const int16_t *__restrict red,
                                                                const int16_t *__restrict green,
                                                                const int16_t *__restrict blue, int from, int width) {
  constexpr int kBlueAt = 2 - RedAt;
  for (int x = from; x < width; x++) {
    const int y = luma[x];
    out[3 * x + RedAt] = JpegClamp(y + red[x / Wide]);
    out[3 * x + 1] = JpegClamp(y + green[x / Wide]);
    out[3 * x + kBlueAt] = JpegClamp(y + blue[x / Wide]);
  }
}

template <bool Stored>
__attribute__((always_inline)) static inline void JpegCopyLoop(uint8_t *__restrict out, const uint8_t *__restrict in,
                                                               int from, int width) {
  constexpr int kBlue = Stored ? 0 : 2;
  constexpr int kRed = 2 - kBlue;
  for (int x = from; x < width; x++) {
    out[4 * x + kBitmapBlue] = in[3 * x + kBlue];
    out[4 * x + kBitmapGreen] = in[3 * x + 1];
    out[4 * x + kBitmapRed] = in[3 * x + kRed];
    out[4 * x + kBitmapAlpha] = 255;
  }
}

#if defined(JPEG_HAVE_AVX2_BUILD)

// Byte i of the 48 that three 16-byte channels interleave into comes from channel i % 3, entry
// i / 3; the masks pick, for each 16-byte part of the output, the bytes of one channel.
struct JpegInterleaveMasks {
  uint8_t Bytes[3][3][16];  // [output part][channel][byte]
};

static constexpr JpegInterleaveMasks kJpegInterleave = [] {
  JpegInterleaveMasks masks{};
  for (int part = 0; part < 3; part++) {
    for (int channel = 0; channel < 3; channel++) {
      for (int i = 0; i < 16; i++) {
        const int at = 16 * part + i;
        masks.Bytes[part][channel][i] = static_cast<uint8_t>(at % 3 == channel ? at / 3 : 0x80);
      }
    }
  }
  return masks;
}();

// Sixteen pixels' terms as 16-bit lanes; with two pixels to a sample each term is doubled.
template <int Wide>
JPEG_AVX2 __attribute__((always_inline)) static inline __m256i JpegTerms(const int16_t *terms) {
  if constexpr (Wide == 1) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(terms));
  } else {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i *>(terms));
    return _mm256_set_m128i(_mm_unpackhi_epi16(eight, eight), _mm_unpacklo_epi16(eight, eight));
  }
}

// Sixteen 16-bit sums as bytes, saturated: the clamp to 0..255.
JPEG_AVX2 __attribute__((always_inline)) static inline __m128i JpegBytes(__m256i sums) {
  return _mm_packus_epi16(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
}

// Streaming stores write past the cache: for a picture far larger than it, whose rows are not
// read again soon, they save reading every line before writing it.
template <bool Stream>
JPEG_AVX2 __attribute__((always_inline)) static inline void JpegStore16(uint8_t *at, __m128i bytes) {
  if constexpr (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i *>(at), bytes);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), bytes);
  }
}

template <int RedAt, int Wide, bool Stream>
JPEG_AVX2 static void JpegPixelRowAvx2(uint8_t *out, const uint8_t *luma, const int16_t *red, const int16_t *green,
                                       const int16_t *blue, int width) {
  __m128i masks[3][3];
  for (int part = 0; part < 3; part++) {
    for (int channel = 0; channel < 3; channel++) {
      masks[part][channel] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kJpegInterleave.Bytes[part][channel]));
    }
  }
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(luma + x)));
    const __m128i r = JpegBytes(_mm256_add_epi16(y, JpegTerms<Wide>(red + x / Wide)));
    const __m128i g = JpegBytes(_mm256_add_epi16(y, JpegTerms<Wide>(green + x / Wide)));
    const __m128i b = JpegBytes(_mm256_add_epi16(y, JpegTerms<Wide>(blue + x / Wide)));
    const __m128i channels[3] = {RedAt == 0 ? r : b, g, RedAt == 0 ? b : r};
    for (int part = 0; part < 3; part++) {
      const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(channels[0], masks[part][0]),
                                                      _mm_shuffle_epi8(channels[1], masks[part][1])),
                                         _mm_shuffle_epi8(channels[2], masks[part][2]));
      JpegStore16<Stream>(out + 3 * x + 16 * part, bytes);
    }
  }
  JpegPixelLoop<RedAt, Wide>(out, luma, red, green, blue, x, width);
}

template <bool Stored, bool Stream>
JPEG_AVX2 static void JpegCopyRowAvx2(uint8_t *out, const uint8_t *in, int width) {
  static_assert(kBitmapBlue == 0 && kBitmapGreen == 1 && kBitmapRed == 2 && kBitmapAlpha == 3);
  // Each 128-bit lane spreads four pixels (12 bytes) to 16 and sets their alpha.
  const __m256i spread = Stored ? _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3,
                                                   4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                                : _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1, 5,
                                                   4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  // The second load reads 16 bytes from pixel x + 4: it stays inside the row while x + 10 fit.
  for (; x + 10 <= width; x += 8) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * x));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * x + 12));
    const __m256i pixels = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    const __m256i spreadOut = _mm256_or_si256(_mm256_shuffle_epi8(pixels, spread), alpha);
    JpegStore16<Stream>(out + 4 * x, _mm256_castsi256_si128(spreadOut));
    JpegStore16<Stream>(out + 4 * x + 16, _mm256_extracti128_si256(spreadOut, 1));
  }
  JpegCopyLoop<Stored>(out, in, x, width);
}

#endif

// The green term sums its two table entries in double precision before truncating. Vector
// gathers of the tables were measured slower than this loop.
void JPEG_ChromaRow(const JPEGStruct *jpeg, const uint8_t *cb, const uint8_t *cr, int count, int16_t *red,
                    int16_t *green, int16_t *blue) {
  for (int c = 0; c < count; c++) {
    red[c] = static_cast<int16_t>(jpeg->CrToRedWhole[cr[c]]);
    green[c] = static_cast<int16_t>(
        static_cast<int>(static_cast<double>(jpeg->CbToGreen[cb[c]]) + static_cast<double>(jpeg->CrToGreen[cr[c]])));
    blue[c] = static_cast<int16_t>(jpeg->CbToBlueWhole[cb[c]]);
  }
}

template <int RedAt, int Wide>
static void JpegPixelRowOf(uint8_t *out, const uint8_t *luma, const int16_t *red, const int16_t *green,
                           const int16_t *blue, int width, bool stream) {
#if defined(JPEG_HAVE_AVX2_BUILD)
  if (JPEG_VectorLevel() >= 1) {
    (stream ? JpegPixelRowAvx2<RedAt, Wide, true> : JpegPixelRowAvx2<RedAt, Wide, false>)(out, luma, red, green, blue,
                                                                                         width);
    return;
  }
#endif
  (void)stream;
  JpegPixelLoop<RedAt, Wide>(out, luma, red, green, blue, 0, width);
}

void JPEG_PixelRow(uint8_t *out, const uint8_t *luma, const int16_t *red, const int16_t *green, const int16_t *blue,
                   int width, int wide, int redAt, bool stream) {
  if (redAt == 0) {
    (wide == 2 ? JpegPixelRowOf<0, 2> : JpegPixelRowOf<0, 1>)(out, luma, red, green, blue, width, stream);
  } else {
    (wide == 2 ? JpegPixelRowOf<2, 2> : JpegPixelRowOf<2, 1>)(out, luma, red, green, blue, width, stream);
  }
}

void JPEG_CopyRow(uint8_t *out, const uint8_t *in, int width, int stored, bool stream) {
#if defined(JPEG_HAVE_AVX2_BUILD)
  if (JPEG_VectorLevel() >= 1) {
    if (stream) {
      (stored ? JpegCopyRowAvx2<true, true> : JpegCopyRowAvx2<false, true>)(out, in, width);
    } else {
      (stored ? JpegCopyRowAvx2<true, false> : JpegCopyRowAvx2<false, false>)(out, in, width);
    }
    return;
  }
#endif
  (void)stream;
  if (stored) {
    JpegCopyLoop<true>(out, in, 0, width);
  } else {
    JpegCopyLoop<false>(out, in, 0, width);
  }
}

bool JPEG_StreamRows(const void *first, int64_t stride, int64_t bytes) {
  return bytes >= kJpegStreamBytes && reinterpret_cast<uintptr_t>(first) % 16 == 0 && stride % 16 == 0;
}

void JPEG_StreamDone() {
#if defined(JPEG_HAVE_AVX2_BUILD)
  _mm_sfence();
#endif
}
