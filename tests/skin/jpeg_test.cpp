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
  Bytes rgb(static_cast<size_t>(width) * height * 3);
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      state = state * 1664525u + 1013904223u;
      const int noise = static_cast<int>(state >> 27) - 16;
      uint8_t *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      const int edge = ((x / 7 + y / 5) & 1) ? 90 : 0;
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / std::max(1, width - 1) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / std::max(1, height - 1) - edge + 60 + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x * y) & 255) / 2 + edge + noise, 0, 255));
    }
  }
  return rgb;
}

void WriteFile(const std::string &path, const Bytes &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

Bytes ReadBytes(const std::string &path) {
  std::string text = ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

// The pixels of a binary PPM (P6, maxval 255).
Bytes PpmPixels(const std::string &ppm, int *width, int *height) {
  int maxval = 0;
  int consumed = 0;
  if (sscanf(ppm.c_str(), "P6 %d %d %d%n", width, height, &maxval, &consumed) != 3 || maxval != 255) return {};
  return Bytes(ppm.begin() + consumed + 1, ppm.end());
}

// cjpeg's encoding of a picture, with its switches.
Bytes Encode(const TempFolder &folder, int width, int height, const std::string &switches, uint32_t seed = 7) {
  Bytes rgb = MakePicture(width, height, seed);
  std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), rgb.begin(), rgb.end());
  WriteFile(folder.File("in.ppm"), ppm);
  int status = -1;
  RunCommand("cjpeg " + switches + " -outfile '" + folder.File("out.jpg") + "' '" + folder.File("in.ppm") + "'",
             &status);
  EXPECT_EQ(status, 0) << switches;
  return ReadBytes(folder.File("out.jpg"));
}

Bytes Reference(const TempFolder &folder, const Bytes &jpeg) {
  WriteFile(folder.File("ref.jpg"), jpeg);
  int width = 0, height = 0;
  return PpmPixels(RunCommand("djpeg -nosmooth -dct float -ppm '" + folder.File("ref.jpg") + "'"), &width, &height);
}

// Decodes top-down RGB; empty on failure.
Bytes Decode(const Bytes &jpeg, int bottomUp = 0, int *width = nullptr, int *height = nullptr) {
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
  if (ours.size() != reference.size() || ours.empty()) {
    return ::testing::AssertionFailure() << "sizes " << ours.size() << " and " << reference.size();
  }
  int worst = 0;
  double sum = 0;
  for (size_t i = 0; i < ours.size(); i++) {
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

TEST(Jpeg, MatchesDjpegAcrossLayoutsSizesQualitiesAndRestarts) {
  struct Case {
    int Width, Height;
    const char *Switches;
  };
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
    ASSERT_FALSE(ours.empty()) << c.Switches;
    EXPECT_EQ(width, c.Width);
    EXPECT_EQ(height, c.Height);
    EXPECT_TRUE(CloseTo(ours, reference)) << c.Width << "x" << c.Height << " " << c.Switches;
  }
}
