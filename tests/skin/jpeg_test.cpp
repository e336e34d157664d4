// JPEG reader: real files from cjpeg compared pixel by pixel with djpeg's float decoder, and small
// hand-built streams (our own tables and entropy bits) for the coding rules and the refusals.
#include "skin/jpeg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skin/bitmap.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A deterministic picture with smooth areas, hard edges and noise, so that every coefficient
// size and long Huffman codes occur.
Bytes MakePicture(int width, int height, uint32_t seed) {
  // Three bytes per pixel, red first, rows packed without padding, which is the layout a binary
  // PPM stores.
  Bytes rgb(static_cast<size_t>(width) * height * 3);
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same picture on each
      // machine. The top five bits, 0 to 31, become noise from -16 to 15, shared by the three
      // channels of the pixel.
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 27) - 16;
      uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // A checkerboard of cells 7 wide and 5 high. Neither size divides 8, so the edges fall at
      // changing places inside the 8 x 8 blocks.
      const int edge = ((x / 7 + y / 5) & 1) ? 90 : 0;
      // The max keeps a picture one pixel wide or high from dividing by zero; the clamp is needed
      // because ramp, edge and noise together can leave 0..255.
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / std::max(1, width - 1) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / std::max(1, height - 1) - edge + 60 + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x * y) & 255) / 2 + edge + noise, 0, 255));
    }
  }
  return rgb;
}

// Returns void because a fatal ASSERT can only be used in such a function. It leaves this helper
// alone, and the caller carries on.
void WriteFile(const std::string &path, const Bytes &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// Goes through a string, whose length is kept apart from its contents, so zero bytes in a JPEG
// survive the copy.
Bytes ReadBytes(const std::string &path) {
  std::string text = ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

// The pixels of a binary PPM (P6, maxval 255).
Bytes PpmPixels(const std::string &ppm, int *width, int *height) {
  // The %n conversion is not counted in sscanf's result, so 3 means that all three numbers were
  // read. For "P6\n64 48\n255\n" consumed is 12, and the one whitespace byte after maxval puts the
  // first sample at 13. Anything else returns no pixels, which CloseTo reports as a size mismatch.
  int maxval = 0;
  int consumed = 0;
  if (sscanf(ppm.c_str(), "P6 %d %d %d%n", width, height, &maxval, &consumed) != 3 || maxval != 255) return {};
  return Bytes(ppm.begin() + consumed + 1, ppm.end());
}

// cjpeg's encoding of a picture, with its switches.
Bytes Encode(const TempFolder &folder, int width, int height, const std::string &switches, uint32_t seed = 7) {
  // The file names are fixed, so each call in the same folder overwrites the previous picture; the
  // bytes are read back before returning.
  Bytes rgb = MakePicture(width, height, seed);
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  WriteFile(folder.File("in.ppm"), ppm);
  // Starts as a failure, so a status that is never filled in cannot pass for success.
  int status = -1;
  RunCommand("cjpeg " + switches + " -outfile '" + folder.File("out.jpg") + "' '" + folder.File("in.ppm") + "'",
             &status);
  EXPECT_EQ(status, 0) << switches;
  return ReadBytes(folder.File("out.jpg"));
}

// With -nosmooth djpeg repeats chroma samples instead of interpolating between them, and -dct
// float selects its floating-point transform. Smoothed chroma would differ from plain repetition
// at colour edges by far more than kTolerance.
Bytes Reference(const TempFolder &folder, const Bytes &jpeg) {
  WriteFile(folder.File("ref.jpg"), jpeg);
  int width = 0, height = 0;
  return PpmPixels(RunCommand("djpeg -nosmooth -dct float -ppm '" + folder.File("ref.jpg") + "'"), &width, &height);
}

// Decodes top-down RGB; empty on failure.
Bytes Decode(const Bytes &jpeg, int bottomUp = 0, int *width = nullptr, int *height = nullptr) {
  // One decoder per call, so no state carries over between decodes. The pixels are copied out
  // before JPEG_Destroy, and width and height are written only on success, so callers should
  // initialise them.
  JPEGStruct *decoder = nullptr;
  JPEG_Create(&decoder);
  JPEG_SetBottomUp(decoder, bottomUp);
  Bytes pixels;
  if (JPEG_Decode(decoder, jpeg.data(), static_cast<int>(jpeg.size()))) {
    pixels.assign(decoder->Pixels, decoder->Pixels + decoder->PixelsSize);
    if (width) *width = decoder->Width;
    if (height) *height = decoder->Height;
  }
  JPEG_Destroy(&decoder);
  return pixels;
}

// Our transform and colour tables truncate where djpeg rounds: measured over the cases below,
// samples differ by at most 6 and by 1.3 on average. A wrong block, coefficient or sample
// position errs by tens, and a wrong table or rounding rule moves the average.
constexpr int kTolerance = 8;
constexpr double kMeanTolerance = 2.0;

::testing::AssertionResult CloseTo(const Bytes &ours, const Bytes &reference) {
  // Two empty results would otherwise agree with each other, and the mean below would divide by
  // zero.
  if (ours.size() != reference.size() || ours.empty()) {
    return ::testing::AssertionFailure() << "sizes " << ours.size() << " and " << reference.size();
  }
  int worst = 0;
  double sum = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    // Both bytes are promoted to int before the subtraction, so 3 - 5 gives 2 here and not 254.
    const int difference = std::abs(ours[i] - reference[i]);
    worst = std::max(worst, difference);
    sum += difference;
  }
  const double mean = sum / static_cast<double>(ours.size());
  if (worst > kTolerance || mean > kMeanTolerance) {
    return ::testing::AssertionFailure() << "worst " << worst << ", mean " << mean;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Encodes each case with cjpeg, then decodes the same bytes with our reader and with djpeg. The
// expected pixels come from djpeg and not from MakePicture, so the loss in the encoding itself
// does not count against the decoder.
TEST(Jpeg, MatchesDjpegAcrossLayoutsSizesQualitiesAndRestarts) {
  struct Case {
    int Width, Height;
    const char *Switches;
  };
  // The -sample value is the luma factor, with chroma left at 1x1, so 2x2 makes 16 x 16 MCUs and
  // 45 x 31 needs 3 x 2 of them, cut at the right and bottom. A restart of 3B is every three MCUs,
  // while a plain 1 is every MCU row, which is seven MCUs at 50 wide with 1x2.
  const Case cases[] = {
      {64, 48, "-sample 1x1 -quality 75"},
      {37, 29, "-sample 1x1 -quality 100"},
      {1, 1, "-sample 1x1"},
      {64, 48, "-sample 2x1 -quality 90"},
      {33, 17, "-sample 2x1 -quality 10"},
      {64, 48, "-sample 2x2 -quality 75"},
      {1, 1, "-sample 2x2"},
      {45, 31, "-sample 2x2 -quality 50"},
      {17, 33, "-sample 1x2 -quality 85"},
      {40, 40, "-sample 1x2 -quality 100"},
      {96, 64, "-sample 2x2 -quality 95 -restart 1B"},
      {70, 50, "-sample 1x1 -quality 60 -restart 3B"},
      {50, 70, "-sample 1x2 -quality 80 -restart 1"},
      {300, 200, "-sample 2x2 -quality 92 -optimize"},
      {200, 120, "-sample 2x1 -quality 100 -baseline"},
  };
  TempFolder folder;
  for (const Case &c : cases) {
    Bytes jpeg = Encode(folder, c.Width, c.Height, c.Switches);
    int width = 0, height = 0;
    Bytes ours = Decode(jpeg, 0, &width, &height);
    Bytes reference = Reference(folder, jpeg);
    // Fatal, unlike the checks after it, because without pixels the comparisons would only repeat
    // the same failure.
    ASSERT_FALSE(ours.empty()) << c.Switches;
    EXPECT_EQ(width, c.Width);
    EXPECT_EQ(height, c.Height);
    EXPECT_TRUE(CloseTo(ours, reference)) << c.Width << "x" << c.Height << " " << c.Switches;
  }
}

// Keeps one decoder through three decodes: two top-down, whose Pixels must be identical, and one
// bottom-up. The row order may change Pixels but not the bitmap made from them.
TEST(Jpeg, BottomUpAndTopDownGiveTheSameBitmapAndRepeatDecodesAgree) {
  TempFolder folder;
  Bytes jpeg = Encode(folder, 45, 31, "-sample 2x2 -quality 80");
  BitmapStruct *bitmaps[2] = {nullptr, nullptr};
  JPEGStruct *decoder = nullptr;
  JPEG_Create(&decoder);
  Bytes first;
  for (int bottomUp = 0; bottomUp < 2; bottomUp++) {
    JPEG_SetBottomUp(decoder, bottomUp);
    ASSERT_TRUE(JPEG_Decode(decoder, jpeg.data(), static_cast<int>(jpeg.size())));
    if (bottomUp == 0) {
      first.assign(decoder->Pixels, decoder->Pixels + decoder->PixelsSize);
      ASSERT_TRUE(JPEG_Decode(decoder, jpeg.data(), static_cast<int>(jpeg.size())));
      EXPECT_EQ(Bytes(decoder->Pixels, decoder->Pixels + decoder->PixelsSize), first);
    }
    Bitmap_Create(&bitmaps[bottomUp]);
    ASSERT_TRUE(JPEG_ToBitmap(decoder, bitmaps[bottomUp]));
  }
  // The bitmaps are read after the decoder is gone, so they must hold pixels of their own.
  JPEG_Destroy(&decoder);
  ASSERT_EQ(bitmaps[0]->Width, 45);
  ASSERT_EQ(bitmaps[0]->Height, 31);
  // Counts four bytes per pixel and no row padding: 45 x 4 = 180 bytes per row, 5580 in all.
  const Bytes a(bitmaps[0]->Pixels, bitmaps[0]->Pixels + 45 * 31 * 4);
  const Bytes b(bitmaps[1]->Pixels, bitmaps[1]->Pixels + 45 * 31 * 4);
  EXPECT_EQ(a, b);
  // Pixel (x, y) from the top is red, green, blue of the top-down pixels, alpha 255.
  uint8_t *pixel = nullptr;
  ASSERT_TRUE(Bitmap_GetPixelAddress(bitmaps[0], 3, 2, &pixel));
  // Column 3 of row 2 starts at byte (2 x 45 + 3) x 3 = 279 of the top-down pixels.
  const uint8_t *rgb = &first[(2 * 45 + 3) * 3];
  EXPECT_EQ(pixel[kBitmapRed], rgb[0]);
  EXPECT_EQ(pixel[kBitmapGreen], rgb[1]);
  EXPECT_EQ(pixel[kBitmapBlue], rgb[2]);
  EXPECT_EQ(pixel[kBitmapAlpha], 255);
  Bitmap_Destroy(&bitmaps[0]);
  Bitmap_Destroy(&bitmaps[1]);
}

// The whole decode converts straight into Pixels; row by row delivery through the row buffers
// must give the very same bytes, for every layout, odd sizes and both row orders.
TEST(Jpeg, WholeDecodeEqualsRowByRowDelivery) {
  TempFolder folder;
  const struct {
    int Width, Height;
    const char *Switches;
  } cases[] = {{37, 29, "-sample 1x1"}, {33, 17, "-sample 2x1"}, {17, 33, "-sample 1x2"}, {45, 31, "-sample 2x2"},
               {1, 1, "-sample 2x2"},   {64, 48, "-sample 2x2 -restart 1"}};
  for (const auto &c : cases) {
    const Bytes jpeg = Encode(folder, c.Width, c.Height, c.Switches);
    for (int bottomUp = 0; bottomUp < 2; bottomUp++) {
      const Bytes whole = Decode(jpeg, bottomUp);
      ASSERT_EQ(whole.size(), static_cast<size_t>(c.Width) * c.Height * 3) << c.Switches;
      JPEGStruct *decoder = nullptr;
      JPEG_Create(&decoder);
      // Does by hand what a row-wise caller does: reset, point the decoder at the data, then
      // headers, sampling and first scan in that order. The && chain stops at the first step that
      // fails, so no later step runs on a half-prepared decoder.
      JPEG_Reset(decoder);
      decoder->Data = jpeg.data();
      decoder->DataLength = static_cast<int>(jpeg.size());
      ASSERT_TRUE(JPEG_ReadHeaders(decoder) && JPEG_SetupSampling(decoder) && JPEG_ReadFirstScan(decoder));
      Bytes rows;
      for (int y = 0; y < c.Height; y++) {
        uint8_t *row = nullptr;
        ASSERT_TRUE(JPEG_NextRow(decoder, &row));
        // Delivered rows have four bytes per pixel; only the first three are kept, to match the
        // three-byte layout of Pixels.
        for (int x = 0; x < c.Width; x++) rows.insert(rows.end(), row + 4 * x, row + 4 * x + 3);
      }
      JPEG_Destroy(&decoder);
      // No row order is set on the row-wise decoder, so its rows are compared as top row first,
      // red first. The bottom-up result is turned back into that form: with a height of 29, output
      // row 0 is taken from stored row 28, and the first and third bytes are swapped.
      Bytes expected = whole;
      if (bottomUp) {  // bottom row first, blue, green, red
        for (int y = 0; y < c.Height; y++) {
          for (int x = 0; x < c.Width; x++) {
            const uint8_t *from = &whole[(static_cast<size_t>(c.Height - 1 - y) * c.Width + x) * 3];
            uint8_t *to = &expected[(static_cast<size_t>(y) * c.Width + x) * 3];
            to[0] = from[2], to[1] = from[1], to[2] = from[0];
          }
        }
      }
      EXPECT_EQ(rows, expected) << c.Width << "x" << c.Height << " " << c.Switches << " bottom-up " << bottomUp;
    }
  }
}

// The decoder's AVX2 and AVX-512 builds must give the bytes of the build for any processor:
// pixels and bitmap, every layout and both row orders, over a picture wide enough for whole
// vectors and odd tails. (A level the processor lacks runs the highest one it has.)
TEST(Jpeg, VectorAndPortableBuildsGiveTheSameBitmap) {
  // Both 203 and 77 leave a remainder for any vector width that is a power of two: 203 is 12 x 16
  // + 11.
  TempFolder folder;
  const struct {
    int Width, Height;
    const char *Switches;
  } cases[] = {{203, 77, "-sample 1x1"},
               {203, 77, "-sample 2x1"},
               {203, 77, "-sample 1x2"},
               {203, 77, "-sample 2x2 -quality 97"},
               // Large enough for the pixels and the bitmap to be written past the cache.
               {2400, 2400, "-sample 2x2"}};
  for (const auto &c : cases) {
    const char *switches = c.Switches;
    const Bytes jpeg = Encode(folder, c.Width, c.Height, switches);
    for (int bottomUp = 0; bottomUp < 2; bottomUp++) {
      Bytes results[3];
      for (int vector = 0; vector < 3; vector++) {
        // Level 0 is the portable build, 1 is AVX2 and 2 is AVX-512. The call takes no decoder, so
        // the choice is shared by whatever decodes afterwards; it is made before the decoder is
        // created and applies to JPEG_ToBitmap as well.
        JPEG_SetVectorLevel(vector);
        JPEGStruct *decoder = nullptr;
        BitmapStruct *bitmap = nullptr;
        JPEG_Create(&decoder);
        Bitmap_Create(&bitmap);
        JPEG_SetBottomUp(decoder, bottomUp);
        ASSERT_TRUE(JPEG_Decode(decoder, jpeg.data(), static_cast<int>(jpeg.size())) && JPEG_ToBitmap(decoder, bitmap));
        results[vector].assign(decoder->Pixels, decoder->Pixels + decoder->PixelsSize);
        // The bitmap's bytes go behind the decoder's, so one comparison per level covers both
        // outputs. Stride x Height takes whole rows as they lie in memory.
        results[vector].insert(results[vector].end(), bitmap->Pixels, bitmap->Pixels + bitmap->Stride * bitmap->Height);
        Bitmap_Destroy(&bitmap);
        JPEG_Destroy(&decoder);
      }
      EXPECT_EQ(results[0], results[1]) << switches << " bottom-up " << bottomUp << " AVX2";
      EXPECT_EQ(results[0], results[2]) << switches << " bottom-up " << bottomUp << " AVX-512";
    }
  }
  // Puts the shared level back to the highest, so that later tests do not keep running at the one
  // used last.
  JPEG_SetVectorLevel(2);
}

TEST(Jpeg, OtherCodingProcessesAndLayoutsAreRefused) {
  struct Case {
    const char *Switches;
    const char *Message;
  };
  // The two factors in the sampling message are those of the chroma components. That is why a luma
  // factor of 4x1 is refused with "1:1 / 1:1", while the fourth case shows the 2:1 given to the
  // second component.
  const Case cases[] = {
      {"-progressive", "Progressive is not supported\n"},
      {"-arithmetic", "Arithmetic is not supported\n"},
      {"-grayscale", "Invalid colorspace (1)\n"},
      {"-sample 1x1,2x1,1x1", "Invalid sample factor (2:1 / 1:1)\n"},
      {"-sample 4x1", "Invalid sample factor (1:1 / 1:1)\n"},
  };
  TempFolder folder;
  for (const Case &c : cases) {
    Bytes jpeg = Encode(folder, 32, 32, c.Switches);
    // Capture starts after the encoding, so only what the decoder logs can satisfy the check.
    LogCapture log;
    EXPECT_TRUE(Decode(jpeg).empty()) << c.Switches;
    EXPECT_TRUE(log.Contains(c.Message)) << c.Switches << ": " << log.Text;
  }
}

// ---- hand-built streams -------------------------------------------------------------------

namespace {

// Entropy-coded bits, most significant first, with 0xFF stuffed and the last byte padded with 1s.
struct BitWriter {
  // Finished bytes, stuffing included. Fewer than eight pending bits wait in Accumulator, with
  // Count saying how many.
  Bytes Out;
  uint32_t Accumulator = 0;
  int Count = 0;
  void Put(uint32_t value, int bits) {
    // Takes the low bits of value from the highest down, so Put(5, 3) writes 1, 0, 1. A width of 0
    // writes nothing.
    for (int i = bits - 1; i >= 0; i--) {
      Accumulator = (Accumulator << 1) | ((value >> i) & 1);
      if (++Count == 8) Emit();
    }
  }
  void Emit() {
    Out.push_back(static_cast<uint8_t>(Accumulator));
    // In entropy data a 0xFF followed by a nonzero byte would be read as a marker; the zero byte
    // tells the reader that the 0xFF is data.
    if (Accumulator == 0xFF) Out.push_back(0);
    Accumulator = 0;
    Count = 0;
  }
  // Pads up to the next byte boundary, adding nothing when already on one. The pad bits pass
  // through Emit, so a last byte that becomes 0xFF is stuffed too.
  Bytes Finish() {
    while (Count != 0) Put(1, 1);
    return Out;
  }
};

// The size category and bits of a value, as the coding stores it.
int SizeOf(int value) {
  // Counts the shifts until nothing is left: 5 becomes 2, 1, 0 and gives size 3. Zero gives 0, and
  // the sign does not matter.
  int size = 0;
  while (std::abs(value) >> size) size++;
  return size;
}

// Our tables: DC symbol s is the 5-bit code s (0..17), AC symbol v the 8-bit code v (0..254).
// Neither gives a code of all 1-bits, which is what data past the end reads as.
void PutDc(BitWriter *bits, int difference) {
  const int size = SizeOf(difference);
  bits->Put(size, 5);
  // Negative values are stored offset so that their first bit is 0. For size 6, 40 is written as
  // 101000, while -40 becomes -40 + 63 = 23, written as 010111. A difference of 0 has no value
  // bits at all.
  if (size) bits->Put(difference > 0 ? difference : difference + (1 << size) - 1, size);
}

// The symbol holds the count of zeros skipped in its high four bits and the value's size in the
// low four, so run 14 with value 1 is 0xE1 followed by a single 1 bit. The run must be 0 to 15 and
// the value nonzero: with size 0 the symbol would mean end of block for run 0, or sixteen zeros
// for run 15.
void PutAc(BitWriter *bits, int run, int value) {
  const int size = SizeOf(value);
  bits->Put(run * 16 + size, 8);
  bits->Put(value > 0 ? value : value + (1 << size) - 1, size);
}

void PutEob(BitWriter *bits) { bits->Put(0, 8); }

// One block with a DC difference and nothing else.
void PutFlatBlock(BitWriter *bits, int difference) {
  PutDc(bits, difference);
  PutEob(bits);
}

// A mode-1 MCU: Y with a DC difference, neutral chroma.
void PutGreyMcu(BitWriter *bits, int difference) {
  // Luma comes first, then the two chroma blocks. Their zero differences keep the chroma
  // predictors at 0, which is neutral, so red, green and blue come out equal. One luma block per
  // MCU fits sampling factors of 1x1 only.
  PutFlatBlock(bits, difference);
  PutFlatBlock(bits, 0);
  PutFlatBlock(bits, 0);
}

// Assembles a baseline JPEG of three components from fields that a test can bend one at a time.
// The defaults describe a single 8 x 8 MCU whose quantisation factors are 1, so coefficients reach
// the transform as written. Build checks nothing, which lets it produce invalid headers as readily
// as valid ones.
struct TinyJpeg {
  int Width = 8, Height = 8;
  // Horizontal factor in the high four bits and vertical in the low, so 0x12 is 1x2.
  int LumaFactors = 0x11;
  int Precision = 8;
  // Build defines table 0 only; another slot refers to a table that does not exist unless Segments
  // supplies it.
  int LumaQuantSlot = 0;
  uint16_t Quant = 1;  // every entry of quantisation table 0
  // Writes 16-bit entries. When false only the low byte of Quant is stored, so values above 255
  // need this set.
  bool WideQuant = false;
  // In MCUs; 0 leaves the restart segment out.
  int RestartInterval = 0;
  // The number of ids also sets the component count and the length of the scan header.
  std::vector<int> ScanIds = {1, 2, 3};
  // DC table in the high four bits, AC table in the low, the same for each component of the scan.
  int Selectors = 0x00;
  Bytes Prefix;    // before SOI
  Bytes Segments;  // after the tables, before the frame
  // Copied as it is, so it must already be stuffed and padded, as BitWriter::Finish leaves it.
  Bytes Entropy;
  bool Scan = true;

  // JPEG stores 16-bit numbers high byte first.
  static void Word(Bytes *out, int value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
  }
  Bytes Build() const {
    Bytes out = Prefix;
    out.insert(out.end(), {0xFF, 0xD8});
    out.insert(out.end(), {0xFF, 0xDB});
    // A segment length counts its own two bytes but not the marker. Here that is 2, one byte for
    // precision and slot, and 64 or 128 bytes of entries: 67 or 131.
    Word(&out, WideQuant ? 2 + 129 : 2 + 65);
    out.push_back(WideQuant ? 0x10 : 0x00);
    for (int i = 0; i < 64; i++) {
      if (WideQuant) Word(&out, Quant);
      else out.push_back(static_cast<uint8_t>(Quant));
    }
    out.insert(out.end(), {0xFF, 0xC4});
    // Both tables share one segment: each has a class-and-slot byte with 16 counts, which is 17,
    // followed by its 18 or 255 symbols. The total is 309.
    Word(&out, 2 + 17 + 18 + 17 + 255);
    out.push_back(0x00);
    // Codes are handed out in counting order within a length, so 18 symbols of five bits, listed
    // from 0 up, get codes equal to themselves. The AC table below does the same with eight bits,
    // which is what lets PutDc and PutAc write symbols directly as codes.
    for (int length = 1; length <= 16; length++) out.push_back(length == 5 ? 18 : 0);
    for (int s = 0; s < 18; s++) out.push_back(static_cast<uint8_t>(s));
    out.push_back(0x10);
    for (int length = 1; length <= 16; length++) out.push_back(length == 8 ? 255 : 0);
    for (int v = 0; v < 255; v++) out.push_back(static_cast<uint8_t>(v));
    if (RestartInterval) {
      out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
      Word(&out, RestartInterval);
    }
    // Comes after our own tables and before the frame, so a test can add a table or an odd marker
    // while the decoder is still reading headers.
    out.insert(out.end(), Segments.begin(), Segments.end());
    out.insert(out.end(), {0xFF, 0xC0});
    Word(&out, 8 + 3 * 3);
    out.push_back(static_cast<uint8_t>(Precision));
    // The frame header stores height before width.
    Word(&out, Height);
    Word(&out, Width);
    out.push_back(3);
    out.insert(out.end(), {1, static_cast<uint8_t>(LumaFactors), static_cast<uint8_t>(LumaQuantSlot)});
    out.insert(out.end(), {2, 0x11, 0, 3, 0x11, 0});
    if (Scan) {
      out.insert(out.end(), {0xFF, 0xDA});
      Word(&out, 6 + 2 * static_cast<int>(ScanIds.size()));
      out.push_back(static_cast<uint8_t>(ScanIds.size()));
      for (int id : ScanIds) out.insert(out.end(), {static_cast<uint8_t>(id), static_cast<uint8_t>(Selectors)});
      // Coefficients 0 to 63 with no successive approximation, as a baseline scan has to state.
      out.insert(out.end(), {0, 63, 0});
      out.insert(out.end(), Entropy.begin(), Entropy.end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  }
};

// The single grey level of a decoded picture, or -1 when it is not one flat grey.
int FlatGrey(const Bytes &pixels) {
  if (pixels.empty()) return -1;
  // Runs over the bytes and not the pixels, so a picture of one even colour that is not grey also
  // gives -1.
  for (uint8_t value : pixels) {
    if (value != pixels[0]) return -1;
  }
  return pixels[0];
}

struct Outcome {
  bool Decoded;
  std::string Log;
};

// The log text is copied into the result before the capture ends. Decoded means that pixels came
// back.
Outcome DecodeLogged(const Bytes &jpeg) {
  LogCapture log;
  bool decoded = !Decode(jpeg).empty();
  return Outcome{decoded, log.Text};
}

}  // namespace

TEST(Jpeg, DcOnlyBlocksAreFlatWithTheSixteenBitCoefficient) {
  struct Case {
    uint16_t Quant;
    bool Wide;
    int Difference;
    int Grey;
  };
  // The grey is 128 plus the coefficient divided by 8, truncated and clamped. 80 gives 128 + 10 =
  // 138; 2000 gives 378, cut to 255; -5536 gives -692 and ends at 0; a difference of 1 with factor
  // 8 gives 129.
  const Case cases[] = {
      {1, false, 80, 138},
      {1, false, -85, 118},   // -10.625 truncates toward zero
      {1, false, 2000, 255},
      {1, false, -2000, 0},
      {300, true, 200, 0},    // 60000 wraps to -5536 in 16 bits: black, not white
      {8, false, 1, 129},
  };
  for (const Case &c : cases) {
    TinyJpeg tiny;
    tiny.Quant = c.Quant;
    tiny.WideQuant = c.Wide;
    BitWriter bits;
    PutGreyMcu(&bits, c.Difference);
    tiny.Entropy = bits.Finish();
    EXPECT_EQ(FlatGrey(Decode(tiny.Build())), c.Grey) << c.Difference << " x " << c.Quant;
  }
}

TEST(Jpeg, RestartMarkersCycleAndAreCheckedInTurn) {
  // Ten MCUs side by side, one per interval, each a different grey.
  auto build = [](std::vector<int> markers, bool gap) {
    // 80 pixels make ten MCUs of 8. With nine markers the loop below writes ten pieces, one for
    // each.
    TinyJpeg tiny;
    tiny.Width = 80;
    tiny.RestartInterval = 1;
    for (size_t i = 0; i < markers.size() + 1; i++) {
      BitWriter bits;
      PutGreyMcu(&bits, 8 * static_cast<int>(i) - 40);  // predictors restart at every marker
      // Finishing each piece pads it to a whole byte, because a marker can only start on a byte
      // boundary.
      Bytes piece = bits.Finish();
      tiny.Entropy.insert(tiny.Entropy.end(), piece.begin(), piece.end());
      if (i < markers.size()) {
        // Puts 1600 zero bytes where the marker should follow, so the decoder does not meet it in
        // its place and has to give up.
        if (gap) tiny.Entropy.insert(tiny.Entropy.end(), 1600, 0x00);
        tiny.Entropy.insert(tiny.Entropy.end(), {0xFF, static_cast<uint8_t>(0xD0 + markers[i])});
      }
    }
    return tiny.Build();
  };
  // Nine markers run through 0 to 7 and then back to 0, which exercises the wrap of the three-bit
  // counter.
  Bytes pixels = Decode(build({0, 1, 2, 3, 4, 5, 6, 7, 0}, false));
  ASSERT_EQ(pixels.size(), 80u * 8 * 3);
  // Looks at the first pixel of each MCU. MCU 1 has the difference -32 and must give 128 - 4 =
  // 124; had the predictor kept -40 from MCU 0, the sum -72 would give 119.
  for (int mcu = 0; mcu < 10; mcu++) EXPECT_EQ(pixels[mcu * 8 * 3], 128 + mcu - 5) << mcu;

  Outcome outOfTurn = DecodeLogged(build({0, 2, 1, 3, 4, 5, 6, 7, 0}, false));
  EXPECT_FALSE(outOfTurn.Decoded);
  // 210 is 0xD2, the marker found, and 209 is 0xD1, the one whose turn it was.
  EXPECT_NE(outOfTurn.Log.find("Invalid restart marker (210 != 209)\n"), std::string::npos) << outOfTurn.Log;
  Outcome missing = DecodeLogged(build({0, 1}, true));
  EXPECT_FALSE(missing.Decoded);
  EXPECT_NE(missing.Log.find("Bad restart marker 1\n"), std::string::npos) << missing.Log;
}

TEST(Jpeg, HostileEntropyDataFailsWithoutWritingPastTheBlock) {
  struct Case {
    const char *Name;
    void (*Write)(BitWriter *bits);
    const char *Message;
  };
  const Case cases[] = {
      {"run past 63",
       [](BitWriter *bits) {
         // Index 0 is the DC, so AC coefficients start at k = 1, and three runs of sixteen zeros
         // lead to 49. Another 15 zeros would put the value at index 64, one past the block.
         PutDc(bits, 0);
         for (int i = 0; i < 3; i++) bits->Put(0xF0, 8);  // k = 49
         PutAc(bits, 15, 1);
       },
       "Decoder failed 1 (49 / 15)\n"},
      {"zero run past 63",
       [](BitWriter *bits) {
         // The fourth run starts at k = 49 and would lead to 65. No value is stored here, so the
         // run itself has to be refused.
         PutDc(bits, 0);
         for (int i = 0; i < 4; i++) bits->Put(0xF0, 8);
       },
       "Decoder failed 2 (49)\n"},
      {"DC of 17 bits",
       [](BitWriter *bits) {
         // Our DC table has a symbol 17, so the lookup succeeds and only the check on the size can
         // refuse it.
         bits->Put(17, 5);
         bits->Put(0x1FFFF, 17);
       },
       "DC difference of 17 bits\n"},
  };
  for (const Case &c : cases) {
    TinyJpeg tiny;
    BitWriter bits;
    c.Write(&bits);
    tiny.Entropy = bits.Finish();
    Outcome outcome = DecodeLogged(tiny.Build());
    EXPECT_FALSE(outcome.Decoded) << c.Name;
    EXPECT_NE(outcome.Log.find(c.Message), std::string::npos) << c.Name << ": " << outcome.Log;
  }
  // A block that ends at index 63 needs no end-of-block symbol.
  TinyJpeg full;
  BitWriter bits;
  PutDc(&bits, 0);
  for (int i = 0; i < 3; i++) bits.Put(0xF0, 8);
  // 49 + 14 = 63 fills the last index. The next block's DC code follows at once, so a decoder that
  // waited for an end-of-block here would swallow bits of the chroma.
  PutAc(&bits, 14, 0 + 1);  // index 63
  PutFlatBlock(&bits, 0);
  PutFlatBlock(&bits, 0);
  full.Entropy = bits.Finish();
  EXPECT_EQ(Decode(full.Build()).size(), 8u * 8 * 3);
}

// The picture has 8 x 4 = 32 MCUs and the stream holds just the first. The full size must still
// come back, and the first pixel must be 128 + 40 / 8 = 133; the values of the later MCUs are not
// pinned down.
TEST(Jpeg, TruncatedEntropyDataDecodesFromEndOfImageFill) {
  TinyJpeg tiny;
  tiny.Width = 64;
  tiny.Height = 32;
  BitWriter bits;
  PutGreyMcu(&bits, 40);
  tiny.Entropy = bits.Finish();
  Bytes jpeg = tiny.Build();
  jpeg.erase(jpeg.end() - 2, jpeg.end());  // no end-of-image marker either
  Bytes pixels = Decode(jpeg);
  ASSERT_EQ(pixels.size(), 64u * 32 * 3);
  EXPECT_EQ(pixels[0], 133);
}

// A decoder and a bitmap reused for pictures of the same size are not cleared before they are
// written: what the next picture leaves must be exactly what fresh ones give, also after a
// picture that fails half way (its undecoded rows stay zero, never the last picture's).
TEST(Jpeg, ReusedDecoderAndBitmapHoldNothingOfTheLastPicture) {
  // Two MCUs, one above the other. The second adds a difference of 0 and keeps the grey of the
  // first, so the good pictures are flat; in the broken one the upper MCU decodes and the lower
  // fails.
  auto build = [](int first, bool broken) {
    TinyJpeg tiny;
    tiny.Height = 16;
    BitWriter bits;
    PutGreyMcu(&bits, first);
    if (broken) {
      PutDc(&bits, 0);
      for (int i = 0; i < 4; i++) bits.Put(0xF0, 8);  // a zero run past the block's end
    } else {
      PutGreyMcu(&bits, 0);
    }
    tiny.Entropy = bits.Finish();
    return tiny.Build();
  };
  // The order matters: the broken picture follows a good one, so old rows would show up in its
  // undecoded half, and a good one follows the broken. The flat greys 133, 123 and 126 differ, so
  // leftovers cannot go unnoticed.
  const Bytes pictures[] = {build(40, false), build(-40, true), build(-20, false)};
  JPEGStruct *reused = nullptr;
  BitmapStruct *reusedBitmap = nullptr;
  JPEG_Create(&reused);
  Bitmap_Create(&reusedBitmap);
  for (int bottomUp = 0; bottomUp < 2; bottomUp++) {
    for (const Bytes &picture : pictures) {
      JPEGStruct *fresh = nullptr;
      BitmapStruct *freshBitmap = nullptr;
      JPEG_Create(&fresh);
      Bitmap_Create(&freshBitmap);
      JPEG_SetBottomUp(fresh, bottomUp);
      JPEG_SetBottomUp(reused, bottomUp);
      // A failed decode still leaves Pixels allocated, so the buffers are compared in both
      // outcomes.
      const int decoded = JPEG_Decode(fresh, picture.data(), static_cast<int>(picture.size()));
      EXPECT_EQ(JPEG_Decode(reused, picture.data(), static_cast<int>(picture.size())), decoded);
      ASSERT_NE(fresh->Pixels, nullptr);
      ASSERT_NE(reused->Pixels, nullptr);
      EXPECT_EQ(Bytes(reused->Pixels, reused->Pixels + reused->PixelsSize),
                Bytes(fresh->Pixels, fresh->Pixels + fresh->PixelsSize));
      if (decoded) {
        ASSERT_TRUE(JPEG_ToBitmap(fresh, freshBitmap));
        ASSERT_TRUE(JPEG_ToBitmap(reused, reusedBitmap));
        EXPECT_EQ(Bytes(reusedBitmap->Pixels, reusedBitmap->Pixels + 8 * 16 * 4),
                  Bytes(freshBitmap->Pixels, freshBitmap->Pixels + 8 * 16 * 4));
      } else {
        // Bottom-up storage begins with the picture's last row, top-down storage ends with it. The
        // broken MCU covers that row, so it must be zero.
        EXPECT_EQ(fresh->Pixels[bottomUp ? 0 : fresh->PixelsSize - 1], 0);  // the last row
      }
      Bitmap_Destroy(&freshBitmap);
      JPEG_Destroy(&fresh);
    }
  }
  Bitmap_Destroy(&reusedBitmap);
  JPEG_Destroy(&reused);
}

// Each case bends one property of a picture that otherwise decodes. The three width cases turn on
// the blocks in a row of MCUs: 1x2 at 4096 has 512 MCUs of 4 blocks, 2048 in all, while 3144 wide
// has 393 x 4 = 1572 and 2x2 at 4096 has 256 x 6 = 1536.
TEST(Jpeg, HeadersAndTablesAreCheckedBeforeUse) {
  struct Case {
    const char *Name;
    void (*Change)(TinyJpeg *tiny);
    const char *Message;  // null: decodes
  };
  // The table index is class x 4 + slot, so 0x14 gives 8. Three one-bit codes are over-full
  // because one bit has two values. The short DHT has 17 bytes after its length field but needs 17
  // + 2 symbols = 19. A segment length of 1 cannot cover its own two bytes. The skipped comment
  // holds FF D9, which must not be taken for the end of the image.
  const Case cases[] = {
      {"12-bit", [](TinyJpeg *t) { t->Precision = 12; }, "StartOfFrame precision invalid (12)\n"},
      {"too wide", [](TinyJpeg *t) { t->Width = 4097; }, "StartOfFrame width invalid (4097)\n"},
      {"no height", [](TinyJpeg *t) { t->Height = 0; }, "StartOfFrame height invalid (0)\n"},
      {"1x2 at 4096", [](TinyJpeg *t) { t->Width = 4096, t->LumaFactors = 0x12; },
       "Assertion failed (JPEG->MaxBlocksPerRow <= JPEG_MAXBLOCKSPERROW)\nAssert"},
      {"1x2 at 3144", [](TinyJpeg *t) { t->Width = 3144, t->LumaFactors = 0x12; }, nullptr},
      {"2x2 at 4096", [](TinyJpeg *t) { t->Width = 4096, t->LumaFactors = 0x22; }, nullptr},
      {"DC selector 4", [](TinyJpeg *t) { t->Selectors = 0x40; }, "No huffman table available 1 (0)\n"},
      {"AC selector 4", [](TinyJpeg *t) { t->Selectors = 0x04; }, "No huffman table available 2 (63)\n"},
      {"missing AC table", [](TinyJpeg *t) { t->Selectors = 0x01; }, "No huffman table available 2 (63)\n"},
      {"quantisation slot 5", [](TinyJpeg *t) { t->LumaQuantSlot = 5; }, "No quantization table available (0 / 0)\n"},
      {"missing quantisation", [](TinyJpeg *t) { t->LumaQuantSlot = 2; }, "No quantization table available (0 / 0)\n"},
      {"scan out of order", [](TinyJpeg *t) { t->ScanIds = {1, 3, 2}; }, "StartOfScan component frame count bad (3 >= 3)\n"},
      {"scan repeats", [](TinyJpeg *t) { t->ScanIds = {1, 1, 1, 1}; }, "StartOfScan component frame count bad (3 >= 3)\n"},
      {"scan of one", [](TinyJpeg *t) { t->ScanIds = {1}; }, "StartOfScan component frame count bad (3 >= 3)\n"},
      {"no scan", [](TinyJpeg *t) { t->Scan = false; }, "Unexpected EndOfImage\n"},
      {"over-full codes",
       [](TinyJpeg *t) { t->Segments = {0xFF, 0xC4, 0x00, 0x16, 0x01, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}; },
       "DHT Count was too high (3)\n"},
      {"AC table 4",
       [](TinyJpeg *t) { t->Segments = {0xFF, 0xC4, 0x00, 0x14, 0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}; },
       "DHT Index is too large (8 >= 8)\n"},
      {"short DHT",
       [](TinyJpeg *t) { t->Segments = {0xFF, 0xC4, 0x00, 0x13, 0x01, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}; },
       "DHT marker was incorrect (17 < 19)\n"},
      {"quantisation table 4",
       [](TinyJpeg *t) { t->Segments = {0xFF, 0xDB, 0x00, 0x43, 0x04}; }, "Quantization table too large (4 >= 4)\n"},
      {"restart length", [](TinyJpeg *t) { t->Segments = {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x01, 0x00}; },
       "Restart length was invalid\n"},
      {"DAC", [](TinyJpeg *t) { t->Segments = {0xFF, 0xCC, 0x00, 0x04, 0x00, 0x00}; }, "Arithmetic is not supported\n"},
      {"RST among tables", [](TinyJpeg *t) { t->Segments = {0xFF, 0xD3}; }, "Unexpected marker (211)\n"},
      {"short segment", [](TinyJpeg *t) { t->Segments = {0xFF, 0xE1, 0x00, 0x01}; }, "Unknown marker was incorrect (1)\n"},
      {"comment skipped", [](TinyJpeg *t) { t->Segments = {0xFF, 0xFE, 0x00, 0x05, 0xFF, 0xD9, 0x00}; }, nullptr},
      {"511 bytes before SOI", [](TinyJpeg *t) { t->Prefix.assign(511, 0x20); }, nullptr},
      {"512 bytes before SOI", [](TinyJpeg *t) { t->Prefix.assign(512, 0x20); }, "Unable to locate StartOfImage\n"},
  };
  for (const Case &c : cases) {
    TinyJpeg tiny;
    BitWriter bits;
    PutGreyMcu(&bits, 0);
    tiny.Entropy = bits.Finish();
    // Applied last, so a case can override whatever was set before. Only one MCU is written, so
    // the wide pictures that decode take the rest from the fill past the end of the data.
    c.Change(&tiny);
    Outcome outcome = DecodeLogged(tiny.Build());
    if (c.Message == nullptr) {
      EXPECT_TRUE(outcome.Decoded) << c.Name << ": " << outcome.Log;
    } else {
      EXPECT_FALSE(outcome.Decoded) << c.Name;
      EXPECT_NE(outcome.Log.find(c.Message), std::string::npos) << c.Name << ": " << outcome.Log;
    }
  }
  Outcome empty = DecodeLogged(Bytes{0});
  EXPECT_NE(empty.Log.find("Unable to locate StartOfImage\n"), std::string::npos);
}

TEST(JpegDeathTest, NullDataIsFatal) {
  JPEGStruct *decoder = nullptr;
  JPEG_Create(&decoder);
  // The statement runs in a child process, which must exit with code 1 and print the text on
  // stderr. The parent's decoder is untouched by that and still has to be destroyed.
  EXPECT_EXIT(JPEG_Decode(decoder, nullptr, 10), ::testing::ExitedWithCode(1), "ABORT: ");
  JPEG_Destroy(&decoder);
}

namespace {

// The transform exactly as the decoder defines it, one row or column at a time in doubles.
void ReferenceIdct1D(const double *d, double *o) {
  // Even inputs make t10 to t13, odd inputs p0 to p3, and outputs i and 7 - i are the sum and
  // difference of one pair. An input with only d[0] set comes out as eight copies of it, so
  // nothing is scaled here; the division by 8 is left to the column pass.
  double z1 = (d[2] + d[6]) * 0.5411961;
  const double t2 = z1 + d[6] * -1.847759065, t3 = z1 + d[2] * 0.765366865;
  const double t0 = d[0] + d[4], t1 = d[0] - d[4];
  const double t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
  double p0 = d[7], p1 = d[5], p2 = d[3], p3 = d[1];
  z1 = p0 + p3;
  double z2 = p1 + p2, z3 = p0 + p2, z4 = p1 + p3;
  // z5 needs z3 and z4 as plain sums, and those sums need the unscaled p values, so the
  // multiplications below must come after it.
  const double z5 = (z3 + z4) * 1.175875602;
  p0 *= 0.298631336, p1 *= 2.053119869, p2 *= 3.072711026, p3 *= 1.50132111;
  z1 *= -0.899976223, z2 *= -2.562915447;
  z3 = z3 * -1.96157056 + z5, z4 = z4 * -0.390180644 + z5;
  p0 = p0 + z1 + z3, p1 = p1 + z2 + z4, p2 = p2 + z2 + z3, p3 = p3 + z1 + z4;
  const double out[8] = {t10 + p3, t11 + p2, t12 + p1, t13 + p0, t13 - p0, t12 - p1, t11 - p2, t10 - p3};
  for (int i = 0; i < 8; i++) o[i] = out[i];
}

void ReferenceIdct(const int16_t *coefficients, uint8_t *samples) {
  // Row results are kept in 16 bits between the passes. That is part of the definition: doubles
  // throughout would give other samples.
  int16_t work[64];
  for (int i = 0; i < 64; i++) work[i] = coefficients[i];
  for (int r = 0; r < 8; r++) {
    double d[8], o[8];
    for (int i = 0; i < 8; i++) d[i] = work[8 * r + i];
    ReferenceIdct1D(d, o);
    for (int i = 0; i < 8; i++) {
      // Converting a double outside the int32 range is undefined, so it is clamped first. The
      // conversion then truncates toward zero and the narrowing keeps the low 16 bits, so 40000
      // becomes -25536.
      const double v = std::clamp(o[i], -2147483648.0, 2147483647.0);
      work[8 * r + i] = static_cast<int16_t>(static_cast<int32_t>(v));
    }
  }
  for (int c = 0; c < 8; c++) {
    double d[8], o[8];
    for (int i = 0; i < 8; i++) d[i] = work[8 * i + c];
    ReferenceIdct1D(d, o);
    for (int i = 0; i < 8; i++) {
      const double v = std::clamp(o[i] / 8.0, -2147483648.0, 2147483647.0);
      // The sum is made in 64 bits because 128 plus the largest int32 would overflow.
      samples[8 * i + c] = static_cast<uint8_t>(std::clamp(128 + static_cast<int64_t>(static_cast<int32_t>(v)), int64_t{0}, int64_t{255}));
    }
  }
}

}  // namespace

TEST(Jpeg, InverseTransformIsExactlyTheDefinedArithmetic) {
  // Sparse blocks (the skipped rows and columns), dense ones, and values that overflow 16 bits
  // in the row pass.
  uint32_t state = 99;
  // A fixed starting state, so a trial number in a failure message names the same block on the
  // next run.
  auto next = [&state]() { return state = state * 1664525u + 1013904223u; };
  for (int trial = 0; trial < 3000; trial++) {
    int16_t coefficients[64] = {0};
    // Out of four trials one has a single coefficient, one up to six and two are dense. The range
    // goes by threes, so twelve trials in a row cover each pairing.
    const int filled = trial % 4 == 0 ? 1 : (trial % 4 == 1 ? 6 : 64);
    const int range = trial % 3 == 0 ? 32767 : 600;
    for (int k = 0; k < filled; k++) {
      // The top six bits give 0 to 63. Positions may repeat, so a sparse block can hold fewer
      // coefficients than were drawn.
      const int position = filled == 64 ? k : static_cast<int>(next() >> 26);
      // The remainder shifts to -range..range; for 600 that is 0..1200 less 600.
      coefficients[position] = static_cast<int16_t>(static_cast<int>(next() >> 16) % (2 * range + 1) - range);
    }
    uint8_t expected[64];
    ReferenceIdct(coefficients, expected);
    // Every build of the transform the processor can run.
    for (int vector = 0; vector < 3; vector++) {
      // The call returns the level really in force. One the processor lacks comes back lower and
      // is skipped, having been tested already.
      if (JPEG_SetVectorLevel(vector) != vector) continue;
      // Rows lie 16 bytes apart although a block is 8 wide, so a transform that ignored the stride
      // would be caught. Sample 10, row 1 and column 2, is at 16 + 2 = 18.
      uint8_t ours[16 * 8];
      int16_t scratch[64];
      JPEG_IdctBlock(ours, 16, coefficients, scratch);
      for (int i = 0; i < 64; i++) {
        ASSERT_EQ(ours[16 * (i / 8) + i % 8], expected[i]) << "trial " << trial << " sample " << i << " vector " << vector;
      }
    }
  }
  JPEG_SetVectorLevel(2);
}
