/*
 * Loads pictures with and without masks from files in a temporary folder and checks the four-byte
 * pixels that result. The fixture owns one masked image and one container that is never opened;
 * its Load helper sets both names, reads them back, loads, and checks that result, returned bitmap
 * and held bitmap agree. The tests then cover how mask and flags form the alpha, that a failed
 * load leaves no bitmap behind, and that the file ending picks the decoder.
 */
#include "skin/maskedimage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "skin/bitmap.h"
#include "skin/ffscntnr.h"
#include "skin/gif.h"
#include "skin/property.h"
#include "tests/skin/bmp_writer.h"
#include "tests/support/support.h"

namespace {

// A 2 x 1 24-bit BMP of two colours.
std::vector<uint8_t> TwoPixels(uint8_t b0, uint8_t g0, uint8_t r0, uint8_t b1, uint8_t g1, uint8_t r1, int width = 2) {
  TestBmp layout;
  layout.Width = width;
  // The row is sized with its padding and zeroed first, so a width of 3 gets a black third pixel.
  layout.Pixels.assign(static_cast<size_t>(Bitmap_ScanlineSize(24, width)), 0);
  uint8_t first[] = {b0, g0, r0, b1, g1, r1};
  // Stops at the row's own pixels: with a width of 1 only the first colour is copied and the
  // second is ignored.
  for (int k = 0; k < 6 && k < 3 * width; k++) layout.Pixels[k] = first[k];
  return MakeBmp(layout);
}

// Images read from disk: no container is open, so every name is a file path.
struct MaskedFixture : testing::Test {
  TempFolder Folder;
  FFSStruct *Disk = nullptr;
  MaskedImageStruct *Image = nullptr;
  void SetUp() override {
    FFS_Create(&Disk);
    MaskedImage_Create(&Image);
  }
  void TearDown() override {
    MaskedImage_Destroy(&Image);
    FFS_Destroy(&Disk);
  }
  std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string path = Folder.File(name);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before the path is used.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return path;
  }
  // The bitmap returned stays with Image, so callers do not destroy it.
  BitmapStruct *Load(const std::string &image, const std::string &mask, uint32_t flags) {
    PropertyStruct *name = nullptr;
    Property_Create(&name);
    Property_SetString(name, image.c_str());
    MaskedImage_SetImageName(Image, name);
    Property_SetString(name, mask.c_str());
    MaskedImage_SetMaskName(Image, name);
    // The names read back unchanged; setting them did not load.
    Property_SetInt32(name, 0);
    MaskedImage_GetImageName(Image, name);
    const char *text = nullptr;
    Property_GetStringPointer(name, &text);
    EXPECT_EQ(std::string(text), image);
    MaskedImage_GetMaskName(Image, name);
    Property_GetStringPointer(name, &text);
    EXPECT_EQ(std::string(text), mask);
    Property_Destroy(&name);
    // A deliberately invalid pointer that is never followed: a failed load has to replace it with
    // null, or the comparison with the result breaks.
    BitmapStruct *bitmap = reinterpret_cast<BitmapStruct *>(1);
    int result = MaskedImage_Load(Image, Disk, flags, &bitmap);
    EXPECT_EQ(result, bitmap != nullptr);
    BitmapStruct *held = nullptr;
    MaskedImage_GetBitmap(Image, &held);
    EXPECT_EQ(held, bitmap);
    return bitmap;
  }
  static std::vector<uint8_t> Pixel(BitmapStruct *bitmap, int x, int y) {
    uint8_t *p = nullptr;
    Bitmap_GetPixelAddress(bitmap, x, y, &p);
    // Copies the bytes in memory order, which is blue, green, red, alpha.
    return std::vector<uint8_t>(p, p + 4);
  }
};

}  // namespace

TEST_F(MaskedFixture, MaskGrayBecomesAlpha) {
  std::string image = Write("image.bmp", TwoPixels(10, 20, 30, 200, 100, 50));
  // The capital ending also checks that names are matched without regard to case.
  std::string mask = Write("mask.BMP", TwoPixels(255, 255, 255, 0, 0, 0));
  BitmapStruct *bitmap = Load(image, mask, 0);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(Pixel(bitmap, 0, 0), (std::vector<uint8_t>{10, 20, 30, 255}));  // white mask keeps it
  EXPECT_EQ(Pixel(bitmap, 1, 0), (std::vector<uint8_t>{200, 100, 50, 0}));  // black mask clears it

  // Flag 1 leaves the mask out; flag 2 scales alpha by the pixel's own gray; flag 4
  // premultiplies.
  bitmap = Load(image, mask, kMaskedImageIgnoreMask | kMaskedImageAlphaByGray);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(Pixel(bitmap, 0, 0)[kBitmapAlpha], 20);  // gray (10 + 20 + 30) / 3
  // (200 + 100 + 50) / 3 is 116.67, and the fraction is dropped.
  EXPECT_EQ(Pixel(bitmap, 1, 0)[kBitmapAlpha], 116);
  bitmap = Load(image, mask, kMaskedImageIgnoreMask | kMaskedImageAlphaByGray | kMaskedImagePremultiply);
  // Each colour is multiplied by 116 / 255 and rounded: 90.98 gives 91, 45.49 gives 45 and 22.75
  // gives 23.
  EXPECT_EQ(Pixel(bitmap, 1, 0), (std::vector<uint8_t>{91, 45, 23, 116}));

  // A half-gray mask with half alpha: div255(div255(128 x 128) x 255).
  TestBmp half;
  half.Width = 1;
  half.Bits = 32;
  // Gray and alpha are both 128, and 128 x 128 / 255 = 64.25 gives 64. The picture's own alpha of
  // 255 then leaves it unchanged.
  half.Pixels = {128, 128, 128, 128};
  std::string halfMask = Write("half.bmp", MakeBmp(half));
  std::string one = Write("one.bmp", TwoPixels(1, 2, 3, 0, 0, 0, 1));
  bitmap = Load(one, halfMask, 0);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(Pixel(bitmap, 0, 0)[kBitmapAlpha], 64);
}

TEST_F(MaskedFixture, FailuresLeaveNoBitmap) {
  std::string image = Write("image.bmp", TwoPixels(10, 20, 30, 200, 100, 50));
  std::string wide = Write("wide.bmp", TwoPixels(255, 255, 255, 0, 0, 0, 3));
  std::string junk = Write("junk.bmp", std::vector<uint8_t>(80, 'x'));
  std::string jpeg = Write("photo.jpeg", std::vector<uint8_t>(80, 0));
  struct Case {
    const char *Name;
    std::string Image, Mask;
    // Pieces of log text that must appear; an empty list asks nothing of the log.
    std::vector<const char *> Lines;
  } cases[] = {
      {"no image name", "", "", {}},
      {"mask of another size", image, wide, {"Mask ["}},
      {"missing file", Folder.File("none.bmp"), "", {"Unable to get size [", "Failed to load ("}},
      {"missing mask", image, Folder.File("none.bmp"), {"Unable to get size ["}},
      {"broken bitmap", junk, "", {"Failed to decode bitmap [", ":80", "Failed to load ("}},
      {"four-letter ending", jpeg, "", {"Unknown graphic file format ["}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a successful load, so the failure after it must also drop a bitmap
    // that was already held.
    ASSERT_NE(Load(image, "", 0), nullptr);
    LogCapture log;
    EXPECT_EQ(Load(c.Image, c.Mask, 0), nullptr);
    for (const char *line : c.Lines) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text;
  }
}

// JPEG and GIF files made by ImageMagick decode through their readers, chosen by the ending
// without regard to case; a GIF whose first member is a comment still gives its image.
TEST_F(MaskedFixture, DecoderChosenByEnding) {
  std::string png = Folder.File("src.png");
  int status = 0;
  // One pure red PNG is the source of both files, so the same limits can serve for both.
  RunCommand("/usr/bin/convert -size 8x4 xc:'#FF0000' " + png, &status);
  ASSERT_EQ(status, 0);
  std::string jpg = Folder.File("red.JPG");
  std::string gif = Folder.File("red.gif");
  RunCommand("/usr/bin/convert " + png + " -quality 95 " + jpg, &status);
  ASSERT_EQ(status, 0);
  RunCommand("/usr/bin/convert " + png + " -set comment 'a comment first' " + gif, &status);
  ASSERT_EQ(status, 0);
  for (const std::string &name : {jpg, gif}) {
    SCOPED_TRACE(name);
    LogCapture log;
    BitmapStruct *bitmap = Load(name, "", 0);
    ASSERT_NE(bitmap, nullptr) << log.Text;
    EXPECT_EQ(bitmap->Width, 8);
    EXPECT_EQ(bitmap->Height, 4);
    std::vector<uint8_t> p = Pixel(bitmap, 3, 2);
    // The margin of 8 is for the JPEG, whose compression is lossy.
    EXPECT_LE(p[kBitmapBlue], 8);
    EXPECT_GE(p[kBitmapRed], 247);
    EXPECT_EQ(p[kBitmapAlpha], 255);
  }
  // The file really does open with its comment.
  std::ifstream in(gif, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  GIFStruct *reader = nullptr;
  GIF_Create(&reader);
  // Checks the premise of the GIF case: if the comment were not the first member, the load above
  // would not show that it is passed over.
  ASSERT_EQ(GIF_Decode(reader, bytes.data(), static_cast<int>(bytes.size())), 1);
  GIFMemberStruct *first = nullptr;
  ASSERT_EQ(GIF_GetFirstMember(reader, &first), 1);
  int type = 0;
  GIF_GetMemberType(reader, first, &type);
  EXPECT_EQ(type, GIF_TYPECOMMENT);
  GIF_Destroy(&reader);
}
