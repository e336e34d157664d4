/*
 * Checks the icon loader against files made by ImageMagick and against icon files assembled byte
 * by byte in memory. The hand-made files start as image descriptions that are serialised into a
 * directory followed by the images, so a test can break one field and leave the rest consistent.
 * Good files are loaded, their entries are turned into bitmaps, and single pixels are compared,
 * alpha included. Bad files must make the load return 0 and log a given line. Loads into one
 * loader accumulate entries, which is why the ImageMagick cases each create their own.
 */
#include "skin/icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "skin/bitmap.h"
#include "tests/skin/bmp_writer.h"
#include "tests/support/support.h"

namespace {

// The defaults describe a 2 by 2 image at 32 bits without a palette. Rows must be filled by the
// caller, padding included, since nothing here derives it from the size.
struct IconImage {
  int Width = 2;
  int Height = 2;
  int Bits = 32;
  std::vector<uint8_t> Palette;  // {blue, green, red, reserved} entries
  std::vector<uint8_t> Rows;     // colour rows then mask rows, bottom row first
  uint32_t HeaderHeight = 0;     // 0: twice Height
  uint32_t HeaderSize = 40;
  // Negative values understate the entry: with empty Rows and no palette, -10 declares 30 bytes,
  // fewer than the 40-byte header.
  int32_t ExtraBytes = 0;        // added to the directory's byte count
};

// An icon file of the given entries, each image right after the directory.
std::vector<uint8_t> MakeIcon(const std::vector<IconImage> &images) {
  std::vector<uint8_t> file(6 + 16 * images.size());
  PutU16(file, 2, 1);
  PutU16(file, 4, static_cast<uint32_t>(images.size()));
  for (size_t k = 0; k < images.size(); k++) {
    const IconImage &im = images[k];
    std::vector<uint8_t> header(40);
    PutU32(header, 0, im.HeaderSize);
    PutU32(header, 4, im.Width);
    PutU32(header, 8, im.HeaderHeight ? im.HeaderHeight : 2 * im.Height);
    PutU16(header, 12, 1);
    PutU16(header, 14, im.Bits);
    PutU32(header, 32, static_cast<uint32_t>(im.Palette.size() / 4));
    // An index, not a pointer, because the inserts below may reallocate the vector.
    size_t at = 6 + 16 * k;
    file[at] = static_cast<uint8_t>(im.Width);
    // The directory carries the plain height, while the header carries it doubled to cover colour
    // and mask rows.
    file[at + 1] = static_cast<uint8_t>(im.Height);
    PutU16(file, at + 6, im.Bits);
    PutU32(file, at + 8, static_cast<uint32_t>(40 + im.Palette.size() + im.Rows.size() + im.ExtraBytes));
    // Must be taken before the inserts, while the file's size is still the offset where this image
    // will begin. With one entry that is 6 + 16 = 22.
    PutU32(file, at + 12, static_cast<uint32_t>(file.size()));
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), im.Palette.begin(), im.Palette.end());
    file.insert(file.end(), im.Rows.begin(), im.Rows.end());
  }
  return file;
}

struct IconFixture : testing::Test {
  IconLoaderStruct *Loader = nullptr;
  void SetUp() override { Icon_Create(&Loader); }
  void TearDown() override { Icon_Destroy(&Loader); }
  // The bytes are often a temporary that is gone when this returns, so entries used later must not
  // depend on them.
  int Load(const std::vector<uint8_t> &bytes) { return Icon_Load(Loader, bytes.data(), static_cast<int>(bytes.size())); }
  // Walks from the first entry in load order and stops early at a null entry, so an index past the
  // end gives null.
  IconEntryStruct *Entry(int index) {
    IconEntryStruct *entry = nullptr;
    Icon_GetFirstEntry(Loader, &entry);
    while (entry != nullptr && index-- > 0) Icon_GetNextEntry(Loader, &entry);
    return entry;
  }
};

// Returns the four bytes in memory order, which the expectations below spell as blue, green, red,
// alpha.
std::vector<uint8_t> PixelOf(BitmapStruct *bitmap, int x, int y) {
  uint8_t *p = nullptr;
  Bitmap_GetPixelAddress(bitmap, x, y, &p);
  return std::vector<uint8_t>(p, p + 4);
}

}  // namespace

// ImageMagick's icons (32-bit with an AND mask, 8- and 4-bit palette entries) give its colours
// wherever the mask is clear and are transparent exactly where the source was.
TEST_F(IconFixture, ImageMagickIconsMatchItsPixels) {
  TempFolder folder;
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before Python runs it. The fixed seed keeps the pixels the same on each run, and alpha
  // alternates in 4 by 4 squares.
  std::ofstream(folder.File("make.py")) << "import random, sys\n"
                                           "from PIL import Image\n"
                                           "random.seed(5)\n"
                                           "im = Image.new('RGBA', (16, 16))\n"
                                           "im.putdata([(random.randrange(256), random.randrange(256), random.randrange(256),"
                                           " 0 if (x // 4 + y // 4) % 2 else 255) for y in range(16) for x in range(16)])\n"
                                           "im.save(sys.argv[1])\n";
  int status = 0;
  std::string source = folder.File("src.png");
  RunCommand("/usr/bin/python3 " + folder.File("make.py") + " " + source, &status);
  ASSERT_EQ(status, 0);
  struct Case {
    const char *Name;
    const char *Options;
    int Bits;
    bool Masked;  // ImageMagick sets the AND mask of 32-bit entries only
  } cases[] = {{"m32", "", 32, true}, {"m8", "-type palette -colors 200", 8, false},
               {"m4", "-type palette -colors 16", 4, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = folder.File(std::string(c.Name) + ".ico");
    RunCommand("/usr/bin/convert " + source + " " + c.Options + " ICO:" + path, &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    std::string reference = RunCommand("/usr/bin/convert " + path + " -depth 8 rgba:-", &status);
    // Also guards the pointer arithmetic below, which reads 4 bytes for each of the 256 pixels.
    ASSERT_EQ(reference.size(), 16u * 16 * 4);
    IconLoaderStruct *loader = nullptr;
    Icon_Create(&loader);
    LogCapture log;
    ASSERT_EQ(Icon_Load(loader, bytes.data(), static_cast<int>(bytes.size())), 1) << log.Text;
    IconEntryStruct *entry = nullptr;
    ASSERT_EQ(Icon_GetFirstEntry(loader, &entry), 1);
    int width = 0, height = 0, bits = 0;
    Icon_GetEntrySize(loader, entry, &width, &height, &bits);
    EXPECT_EQ(bits, c.Bits);
    BitmapStruct *icon = nullptr;
    ASSERT_EQ(Icon_CreateHandle(loader, entry, &icon), 1);
    for (int y = 0; y < 16; y++) {
      for (int x = 0; x < 16; x++) {
        std::vector<uint8_t> p = PixelOf(icon, x, y);
        bool transparent = c.Masked && (x / 4 + y / 4) % 2 != 0;
        ASSERT_EQ(p[kBitmapAlpha], transparent ? 0 : 255) << x << "," << y;
        // A masked pixel's colour is not compared, only its zero alpha.
        if (transparent) continue;
        const char *r = reference.data() + 4 * (16 * y + x);
        // The cast matters where char is signed: a byte of 200 would otherwise compare as -56.
        EXPECT_EQ(p[kBitmapRed], static_cast<uint8_t>(r[0])) << x << "," << y;
        EXPECT_EQ(p[kBitmapGreen], static_cast<uint8_t>(r[1]));
        EXPECT_EQ(p[kBitmapBlue], static_cast<uint8_t>(r[2]));
      }
    }
    Bitmap_Destroy(&icon);
    Icon_Destroy(&loader);
  }
}

TEST_F(IconFixture, RowsPaddingMasksAndEmptyEntries) {
  // 131 pixels at 32 bits: 524-byte colour rows and 20-byte mask rows. Two rows: the top row's
  // pixel 130 is blue 9, and its mask bit is set at pixel 129.
  IconImage wide;
  wide.Width = 131;
  wide.Height = 2;
  wide.Rows.assign(2 * 524 + 2 * 20, 0);
  wide.Rows[524 + 4 * 130] = 9;       // top row, stored second
  wide.Rows[524 + 4 * 130 + 3] = 77;  // the fourth byte is not used
  // Skips both colour rows and the bottom mask row. Pixel 129 is in byte 16, bit 1 from the top,
  // so the value is 0x40.
  wide.Rows[2 * 524 + 20 + 129 / 8] = 0x80 >> (129 % 8);
  // 24 bits: blue 0, green 0, red 255 is red. Rows of 2 pixels pad to 8 bytes.
  IconImage rgb;
  rgb.Bits = 24;
  rgb.Height = 1;
  // The mask byte 0x40 has its second bit from the top set, which hides pixel 1 and leaves pixel 0
  // visible.
  rgb.Rows = {0, 0, 255, 1, 2, 3, 0, 0, /* mask */ 0x40, 0, 0, 0};
  // 2 bits with a 4-colour palette, indexes 3 and 1.
  IconImage two;
  two.Width = 3;
  two.Bits = 2;
  two.Height = 1;
  two.Palette = {0, 0, 0, 0, 10, 20, 30, 0, 0, 0, 0, 0, 40, 50, 60, 0};
  // 0xD4 is 11 01 01 00 in binary, so the pixels use indexes 3, 1 and 1. The third would show the
  // colour of index 1 if the mask did not hide it.
  two.Rows = {0xD4, 0, 0, 0, /* mask: the third pixel */ 0x20, 0, 0, 0};
  // A width byte of 0: an entry without pixels, its data never read.
  IconImage none;
  none.Width = 0;
  // A header size other than 40 is refused when the header is read, so a successful load shows
  // that this one was skipped.
  none.HeaderSize = 99;
  ASSERT_EQ(Load(MakeIcon({wide, rgb, two, none})), 1);

  BitmapStruct *icon = nullptr;
  ASSERT_EQ(Icon_CreateHandle(Loader, Entry(0), &icon), 1);
  EXPECT_EQ(PixelOf(icon, 130, 0), (std::vector<uint8_t>{9, 0, 0, 255}));
  EXPECT_EQ(PixelOf(icon, 129, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Opaque although its fourth byte is 0: alpha comes from the mask alone.
  EXPECT_EQ(PixelOf(icon, 129, 1), (std::vector<uint8_t>{0, 0, 0, 255}));
  Bitmap_Destroy(&icon);
  ASSERT_EQ(Icon_CreateHandle(Loader, Entry(1), &icon), 1);
  EXPECT_EQ(PixelOf(icon, 0, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(PixelOf(icon, 1, 0)[kBitmapAlpha], 0);
  Bitmap_Destroy(&icon);
  ASSERT_EQ(Icon_CreateHandle(Loader, Entry(2), &icon), 1);
  EXPECT_EQ(PixelOf(icon, 0, 0), (std::vector<uint8_t>{40, 50, 60, 255}));
  EXPECT_EQ(PixelOf(icon, 1, 0), (std::vector<uint8_t>{10, 20, 30, 255}));
  // Hidden pixels lose their colour as well as their alpha.
  EXPECT_EQ(PixelOf(icon, 2, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  Bitmap_Destroy(&icon);
  IconEntryStruct *empty = Entry(3);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Colour, nullptr);
  EXPECT_EQ(Icon_CreateHandle(Loader, empty, &icon), 0);
  EXPECT_EQ(icon, nullptr);
  // A second load appends.
  ASSERT_EQ(Load(MakeIcon({rgb})), 1);
  // The first load gave indexes 0 to 3, so the appended entry is index 4.
  EXPECT_NE(Entry(4), nullptr);
  // No entries at all is a good icon file.
  EXPECT_EQ(Load(MakeIcon({})), 1);
}

// Broken or hostile files end the load with a line, never a fatal report or a read outside.
TEST_F(IconFixture, RefusedFiles) {
  IconImage good;
  // Two 8-byte colour rows and two 4-byte mask rows make 24 bytes, and the whole file is 22 + 40 +
  // 24 = 86, the boundary in several expected lines.
  good.Rows.assign(2 * 8 + 2 * 4, 0);
  // Edits the description before serialising, so offsets and byte counts follow the change.
  auto changed = [&](void (*change)(IconImage &)) {
    IconImage im = good;
    change(im);
    return MakeIcon({im});
  };
  // Edits the finished bytes, so one field can contradict the others, such as a directory width of
  // 3 beside a header width of 2.
  auto patched = [&](void (*change)(std::vector<uint8_t> &)) {
    std::vector<uint8_t> file = MakeIcon({good});
    change(file);
    return file;
  };
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    const char *Line;
  } cases[] = {
      {"short header", {0, 0, 1}, "Icon member past boundary (6 > 3)"},
      {"cursor", patched([](auto &f) { f[2] = 2; }), "File does not appear to be an icon file [2 != 1]"},
      {"directory past the end", patched([](auto &f) { f[4] = 6; }), "Icon member past boundary (102 > 86)"},
      {"offset past the end", patched([](auto &f) { PutU32(f, 18, 500); }), "Icon member past boundary (500 > 86)"},
      {"bytes past the end", changed([](IconImage &i) { i.ExtraBytes = 1; }), "Icon member past boundary (87 > 86)"},
      {"PNG entry", changed([](IconImage &i) { i.HeaderSize = 0x474E5089; }), "File bitmap field appears corrupt [1196314761 != 40]"},
      {"width disagrees", patched([](auto &f) { f[6] = 3; }), "File bitmap field appears corrupt [2 != 3]"},
      {"height not doubled", changed([](IconImage &i) { i.HeaderHeight = 2; }), "File bitmap field appears corrupt [2 != 4]"},
      {"16 bits", changed([](IconImage &i) { i.Bits = 16; }), "File bitmap field appears corrupt [16 != 16]"},
      {"rows past the entry", changed([](IconImage &i) { i.Rows.resize(20); }), "Icon member past boundary (64 > 60)"},
      {"header cut", changed([](IconImage &i) { i.Rows.clear(); i.ExtraBytes = -10; }), "Icon member past boundary (40 > 30)"},
      {"header says 8 bits", patched([](auto &f) { f[22 + 14] = 8; }), "Icon member past boundary"},
      {"palette too large", changed([](IconImage &i) { i.Bits = 1; i.Palette.assign(12, 0); }), "File bitmap field appears corrupt [3 != 2]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh capture for each case keeps a line logged by an earlier file from satisfying this
    // one.
    LogCapture log;
    EXPECT_EQ(Load(c.File), 0);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
  }
}
