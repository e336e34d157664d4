/*
 * Decodes BMP images held in memory and checks the resulting pixels, return codes and log lines,
 * then does the same for resizing, filling, premultiplying and the fatal exits. The fixture gives
 * a test one bitmap and successive loads go into it, so what a load leaves behind is tested too.
 * Input comes from MakeBmp, from Pillow and ImageMagick run as commands, or from random streams
 * built here. Expected colours come from ImageMagick's decode or from MakeBmp's palette formula,
 * so changing that formula changes the expected values.
 */
#include "skin/bitmap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "tests/skin/bmp_writer.h"
#include "tests/support/support.h"

namespace {

struct BitmapFixture : testing::Test {
  BitmapStruct *Bitmap = nullptr;
  void SetUp() override { Bitmap_Create(&Bitmap); }
  void TearDown() override { Bitmap_Destroy(&Bitmap); }
  int Load(const std::vector<uint8_t> &bytes) {
    // An empty vector must not be passed: a size of 0 ends the process, as the death test shows,
    // instead of returning 0.
    return Bitmap_LoadBMP(Bitmap, bytes.data(), static_cast<int>(bytes.size()));
  }
  // {blue, green, red, alpha} of pixel (x, y), y from the top.
  std::vector<uint8_t> Pixel(int x, int y) {
    uint8_t *at = nullptr;
    EXPECT_EQ(Bitmap_GetPixelAddress(Bitmap, x, y, &at), 1);
    return at ? std::vector<uint8_t>(at, at + 4) : std::vector<uint8_t>{};
  }
};

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before a command reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// ImageMagick's decode of a file as RGBA rows from the top.
std::string ReferenceRGBA(const std::string &path) {
  int status = 0;
  // With -depth 8 the output is 4 bytes per pixel and no header, the form AsRGBA builds. Messages
  // are thrown away so they cannot mix with the pixel bytes.
  std::string out = RunCommand("/usr/bin/convert '" + path + "' -depth 8 rgba:- 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << path;
  return out;
}

// Our decode in the same form as ReferenceRGBA.
std::string AsRGBA(BitmapStruct *bitmap) {
  // The bitmap stores blue first and rows from the bottom, so pixels are fetched by coordinate and
  // reordered by channel; appending the raw block would match neither order of the reference.
  std::string out;
  for (int y = 0; y < bitmap->Height; y++) {
    for (int x = 0; x < bitmap->Width; x++) {
      uint8_t *p = nullptr;
      Bitmap_GetPixelAddress(bitmap, x, y, &p);
      out += static_cast<char>(p[kBitmapRed]);
      out += static_cast<char>(p[kBitmapGreen]);
      out += static_cast<char>(p[kBitmapBlue]);
      out += static_cast<char>(p[kBitmapAlpha]);
    }
  }
  return out;
}

// RLE4 stream of random indexes below 16: every row an absolute run, then encoded runs.
std::vector<uint8_t> Rle4Stream(int width, int height, std::mt19937 &random) {
  std::vector<uint8_t> s;
  for (int y = 0; y < height; y++) {
    // An absolute run starts with 0 and its count, and the counts 0, 1 and 2 there mean end of
    // line, end of bitmap and delta, so a run needs at least 3. Seven indexes fill 3.5 bytes,
    // rounded up to 4, already the even length the format asks for. The image must be at least
    // this wide.
    int absolute = 7;
    s.insert(s.end(), {0, static_cast<uint8_t>(absolute)});
    for (int k = 0; k < 4; k++) s.push_back(static_cast<uint8_t>(random()));  // (7 + 3) / 4 * 2 bytes
    for (int x = absolute; x < width; x += 3) {
      // Cutting the last run to the pixels left keeps it inside the row. For 13 pixels the
      // absolute run covers 0 to 6 and two runs of 3 cover 7 to 12.
      s.push_back(static_cast<uint8_t>(std::min(3, width - x)));
      s.push_back(static_cast<uint8_t>(random()));
    }
    s.insert(s.end(), {0, 0});
  }
  s.insert(s.end(), {0, 1});
  return s;
}

// Writers the tools lack: 16-bit, RLE4 and top-down images.
std::vector<uint8_t> OwnWritten(const std::string &kind) {
  std::mt19937 random(7);
  // A width of 13 makes rows need padding: 26 bytes become 28 at 16 bits and 39 become 40 at 24
  // bits. A reader that ignored it would drift from the second row on.
  constexpr int w = 13, h = 5;
  TestBmp layout;
  layout.Width = w;
  layout.Height = h;
  if (kind == "16") {
    layout.Bits = 16;
    for (int k = 0; k < 28 * h; k++) layout.Pixels.push_back(static_cast<uint8_t>(random()));
  } else if (kind == "rle4") {
    layout.Bits = 4;
    layout.Compression = 2;
    layout.Pixels = Rle4Stream(w, h, random);
  } else {  // top-down 24 or 32 bits
    layout.Bits = kind == "topdown24" ? 24 : 32;
    layout.Height = -h;
    int row = static_cast<int>(Bitmap_ScanlineSize(layout.Bits, w));
    for (int k = 0; k < row * h; k++) layout.Pixels.push_back(static_cast<uint8_t>(random()));
  }
  return MakeBmp(layout);
}

}  // namespace

// Every depth the tools write, and the ones our writer adds, decode to ImageMagick's pixels.
TEST_F(BitmapFixture, EveryDepthMatchesImageMagick) {
  TempFolder folder;
  std::string script = folder.File("make.py");
  // The temporary stream closes when this statement ends, so Python finds the whole script. 13
  // pixels are no multiple of 8, so rows of the 1-bit files end inside a byte.
  std::ofstream(script) << "import random, sys\n"
                           "from PIL import Image\n"
                           "random.seed(3)\n"
                           "d = sys.argv[1]\n"
                           "im = Image.new('RGBA', (13, 7))\n"
                           "im.putdata([tuple(random.randrange(256) for _ in range(4)) for _ in range(91)])\n"
                           "im.save(d + '/src.png')\n"
                           "im.save(d + '/pil32.bmp')\n"
                           "im.convert('RGB').save(d + '/pil24.bmp')\n"
                           "im.convert('RGB').quantize(200).save(d + '/pil8.bmp')\n"
                           "im.convert('L').save(d + '/pilgray.bmp')\n"
                           "im.convert('1').save(d + '/pil1.bmp')\n";
  int status = 0;
  RunCommand("/usr/bin/python3 " + script + " " + folder.Path, &status);
  ASSERT_EQ(status, 0);
  struct Made {
    const char *Name;
    const char *Options;  // ImageMagick options before the BMP3: output
  } made[] = {
      {"im24", ""},
      {"im32", "-define bmp3:alpha=true"},
      {"im8", "-type palette -colors 100 -compress None"},
      // ImageMagick pads RLE8 rows to a multiple of 4 pixels with a run past the row's end, which
      // the reader refuses: this image is 12 wide.
      {"imrle8", "-crop 12x7+0+0 +repage -type palette -colors 60 -compress RLE"},
      {"im4", "-type palette -colors 16 -compress None"},
      {"im1", "-type palette -colors 2"},
  };
  for (const Made &m : made) {
    // The options stand after the input because ImageMagick applies them to the picture already
    // read. The BMP3: prefix selects the variant with the 40-byte info header; the reader refuses
    // a 124-byte one.
    RunCommand("/usr/bin/convert " + folder.File("src.png") + " " + m.Options + " BMP3:" + folder.File(std::string(m.Name) + ".bmp"),
               &status);
    ASSERT_EQ(status, 0) << m.Name;
  }
  for (const char *kind : {"16", "rle4", "topdown24", "topdown32"}) {
    WriteBytes(folder.File(std::string("own") + kind + ".bmp"), OwnWritten(kind));
  }
  struct Expect {
    const char *Name;
    int Bits;
    int Compression;
  } cases[] = {{"pil32", 32, 0}, {"pil24", 24, 0},    {"pil8", 8, 0},        {"pilgray", 8, 0},     {"pil1", 1, 0},
               {"im24", 24, 0},  {"im32", 32, 0},     {"im8", 8, 0},         {"imrle8", 8, 1},      {"im4", 4, 0},
               {"im1", 1, 0},    {"own16", 16, 0},    {"ownrle4", 4, 2},     {"owntopdown24", 24, 0}, {"owntopdown32", 32, 0}};
  for (const Expect &c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = folder.File(std::string(c.Name) + ".bmp");
    std::vector<uint8_t> bytes = ReadBytes(path);
    // The two headers take 14 + 40 = 54 bytes, so the reads at offsets 28 to 30 below stay inside
    // the file.
    ASSERT_GE(bytes.size(), 54u);
    // The file really is of the depth and coding the case names.
    EXPECT_EQ(bytes[28] | (bytes[29] << 8), c.Bits);
    EXPECT_EQ(bytes[30], c.Compression);
    Bitmap->Verbose = 1;
    LogCapture log;
    ASSERT_EQ(Load(bytes), 1) << log.Text;
    EXPECT_EQ(Bitmap->Stride, 4 * Bitmap->Width);
    // ImageMagick widens 5-bit channels by repeating bits, we round c x 255 / 31: they differ by
    // at most 1 (a swapped or shifted channel errs by far more).
    int tolerance = c.Bits == 16 ? 1 : 0;
    std::string ours = AsRGBA(Bitmap), reference = ReferenceRGBA(path);
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    for (size_t k = 0; k < ours.size(); k++) {
      // Where char is signed, a byte of 255 would read as -1 and differ from 0 by just 1, so both
      // are made unsigned first. Keeping the largest difference reports a bad picture once, not
      // once per channel.
      worst = std::max(worst, std::abs(static_cast<uint8_t>(ours[k]) - static_cast<uint8_t>(reference[k])));
    }
    EXPECT_LE(worst, tolerance);
  }
}

TEST_F(BitmapFixture, PixelRulesOfTheDepths) {
  // A 3-pixel 24-bit row is stored in 12 bytes and comes out opaque.
  TestBmp rgb;
  rgb.Width = 3;
  rgb.Pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  ASSERT_EQ(Load(MakeBmp(rgb)), 1);
  EXPECT_EQ(Pixel(2, 0), (std::vector<uint8_t>{7, 8, 9, 255}));
  EXPECT_EQ(Bitmap->XResolution, 3780);

  // 16 bits: 0x7FFF white, 0 black, the 5-bit value 16 is 132, bit 15 ignored.
  TestBmp high;
  high.Width = 3;
  high.Bits = 16;
  // Words are stored low byte first: 0x7FFF, 0x8000 and 0x4210. The last holds 16 in each 5-bit
  // channel, and 16 x 255 / 31 = 131.6 rounds to 132. Two zeros pad the 6 bytes to 8.
  high.Pixels = {0xFF, 0x7F, 0x00, 0x80, 0x10, 0x42, 0, 0};
  ASSERT_EQ(Load(MakeBmp(high)), 1);
  EXPECT_EQ(Pixel(0, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(1, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(Pixel(2, 0), (std::vector<uint8_t>{132, 132, 132, 255}));

  // 32 bits top-down: the first stored row is the top one and alpha is kept.
  TestBmp four;
  four.Width = 1;
  four.Height = -2;
  four.Bits = 32;
  four.Pixels = {10, 20, 30, 40, 50, 60, 70, 80};
  ASSERT_EQ(Load(MakeBmp(four)), 1);
  EXPECT_EQ(Pixel(0, 0), (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(Pixel(0, 1), (std::vector<uint8_t>{50, 60, 70, 80}));
  EXPECT_EQ(Bitmap->Height, 2);

  // 4 bits, high half first; 1 bit, most significant first.
  TestBmp nibbles;
  nibbles.Width = 3;
  nibbles.Bits = 4;
  nibbles.Pixels = {0x5A, 0x30, 0, 0};
  ASSERT_EQ(Load(MakeBmp(nibbles)), 1);
  // Palette entry 5 from MakeBmp is blue 5, green 250, red 15; its reserved byte is 0, yet the
  // pixel must come out opaque.
  EXPECT_EQ(Pixel(0, 0), (std::vector<uint8_t>{5, 250, 15, 255}));
  EXPECT_EQ(Pixel(1, 0)[0], 10);
  EXPECT_EQ(Pixel(2, 0)[0], 3);
}

TEST_F(BitmapFixture, RunLengthStreams) {
  // In the first case the run {1, 7} and the absolute run {0, 3, 1, 2, 3, 0}, padded to an even
  // length, make the row 7 1 2 3. After the end of line, {4, 9} fills the next row with 9. Rows
  // are stored from the bottom, so the 9s stand first in Indexes.
  struct Case {
    const char *Name;
    uint16_t Bits;
    // The delta {0, 2, 2, 1} moves two pixels right and one row up: after one pixel the position
    // is x = 1, so the next lands at x = 3 of the upper row. The depths differ on long runs: in
    // RLE4 {6, 0x12} on a 4-pixel row draws 1 2 1 2 and drops the rest, while an RLE8 run of 5 is
    // refused.
    std::vector<uint8_t> Stream;
    int Result;
    std::vector<uint8_t> Indexes;  // expected palette index of each pixel of the 4 x 2 image, top row first
  } cases[] = {
      {"rle8 runs", 8, {1, 7, 0, 3, 1, 2, 3, 0, 0, 0, 4, 9, 0, 1}, 1, {9, 9, 9, 9, 7, 1, 2, 3}},
      {"rle8 delta leaves colour 0", 8, {1, 5, 0, 2, 2, 1, 1, 6, 0, 1}, 1, {0, 0, 0, 6, 5, 0, 0, 0}},
      {"rle8 without end of bitmap", 8, {4, 1, 0, 0}, 0, {}},
      {"rle8 run crossing the row", 8, {5, 1, 0, 1}, 0, {}},
      {"rle8 odd pair", 8, {4, 1, 0}, 0, {}},
      {"rle8 delta cut short", 8, {0, 2, 1}, 0, {}},
      {"rle8 absolute run cut short", 8, {0, 3, 1, 2}, 0, {}},
      {"rle8 drawing past the top", 8, {0, 0, 0, 0, 1, 1, 0, 1}, 0, {}},
      {"rle8 index not in use", 8, {1, 200, 0, 1}, 1, {}},  // ClrUsed 0: all 256 are in use
      {"rle4 cut run keeps step", 4, {6, 0x12, 0, 0, 2, 0x33, 0, 1}, 1, {3, 3, 0, 0, 1, 2, 1, 2}},
      {"rle4 absolute", 4, {0, 3, 0x45, 0x60, 0, 1}, 1, {0, 0, 0, 0, 4, 5, 6, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    TestBmp layout;
    layout.Width = 4;
    layout.Height = 2;
    layout.Bits = c.Bits;
    layout.Compression = c.Bits == 8 ? 1 : 2;
    layout.Pixels = c.Stream;
    ASSERT_EQ(Load(MakeBmp(layout)), c.Result);
    for (size_t k = 0; k < c.Indexes.size(); k++) {
      std::vector<uint8_t> p = Pixel(static_cast<int>(k % 4), static_cast<int>(k / 4));
      // Expected colour by MakeBmp's palette formula: index 9 gives {9, 246, 27, 255}. A pixel the
      // stream skips has index 0 and so is opaque green, {0, 255, 0, 255}, not cleared memory.
      EXPECT_EQ(p, (std::vector<uint8_t>{c.Indexes[k], static_cast<uint8_t>(255 - c.Indexes[k]),
                                         static_cast<uint8_t>(3 * c.Indexes[k]), 255}))
          << k;
    }
  }
  // With 8 colours in use an index of 8 is refused, 7 is not.
  TestBmp few;
  few.Width = 4;
  few.Bits = 8;
  few.Compression = 1;
  few.ClrUsed = 8;
  few.Pixels = {1, 8, 0, 1};
  EXPECT_EQ(Load(MakeBmp(few)), 0);
  few.Pixels = {1, 7, 0, 1};
  EXPECT_EQ(Load(MakeBmp(few)), 1);
}

// Each hostile or broken header is refused with its line, and the bitmap keeps what it had.
TEST_F(BitmapFixture, RefusalsKeepTheOldPictureAndNameTheReason) {
  // The base file has 54 header bytes and one row of 6 pixel bytes padded to 8: the 62 that
  // appears as bfSize and BufferSize in the expected lines.
  TestBmp good;
  good.Width = 2;
  good.Height = 1;
  good.Pixels = {1, 2, 3, 4, 5, 6, 0, 0};
  std::vector<uint8_t> base = MakeBmp(good);
  auto with = [&](void (*change)(std::vector<uint8_t> &)) {
    std::vector<uint8_t> b = base;
    change(b);
    return b;
  };
  auto from = [](TestBmp layout) { return MakeBmp(layout); };
  TestBmp pal8;
  pal8.Width = 4;
  pal8.Bits = 8;
  pal8.ClrUsed = 4;
  pal8.Pixels = {0, 1, 2, 3};
  TestBmp p;
  struct Case {
    const char *Name;
    // A case may change two fields to get past an earlier check: the offset of 1000 is paired with
    // a bfSize of 2000, since with bfSize left at 62 it is refused for lying past that instead. In
    // the "not BM" case 'X' and 'M' read as 0x4D58 = 19800.
    std::vector<uint8_t> Bytes;
    // Matched as a substring of the log, spelling included. It also fixes the order of checks: a
    // top-down RLE image with 300 colours must be refused for its direction.
    const char *Line;
  } cases[] = {
      {"short buffer", std::vector<uint8_t>(base.begin(), base.begin() + 53), "Invalid BufferSize = 53"},
      {"bytes after bfSize", with([](auto &b) { b.push_back(0); }), "bfSize = 62, BufferSize = 63"},
      {"reserved 1", with([](auto &b) { b[6] = 1; }), "bfReserved1 = 1"},
      {"reserved 2", with([](auto &b) { b[8] = 2; }), "bfReserved2 = 2"},
      {"not BM", with([](auto &b) { b[0] = 'X'; }), "bfType = 19800"},
      {"offset past the buffer", with([](auto &b) { PutU32(b, 2, 2000); PutU32(b, 10, 1000); }), "bfOffset = 1000, BufferSize = 62"},
      {"offset past bfSize", with([](auto &b) { PutU32(b, 10, 1000); }), "bfOffBits = 1000, bfSize = 62"},
      {"offset into the header", with([](auto &b) { PutU32(b, 10, 50); }), "bfOffBits = 50, bfSize = 62"},
      {"V5 header", with([](auto &b) { PutU32(b, 14, 124); }), "biSize = 124"},
      {"negative width", with([](auto &b) { PutU32(b, 18, 0xFFFFFFFF); }), "biWidth = -1"},
      {"two planes", with([](auto &b) { PutU16(b, 26, 2); }), "biPlanes = 2"},
      {"important colours", with([](auto &b) { PutU32(b, 50, 1); }), "biClrImportant = 1, biClrUsed = 0"},
      {"height of -2^31", with([](auto &b) { PutU32(b, 22, 0x80000000); }), "biHeight = -2147483648"},
      {"too wide", with([](auto &b) { PutU32(b, 18, 16385); }), "biWidth = 16385, biHeight = 1"},
      {"width that wraps 32 bits", with([](auto &b) { PutU32(b, 18, 0x7FFFFFFF); }), "biWidth = 2147483647"},
      {"too many pixels", with([](auto &b) { PutU32(b, 18, 8192); PutU32(b, 22, 4097); }), "biWidth = 8192, biHeight = 4097"},
      {"too few pixel bytes", with([](auto &b) { PutU32(b, 22, 2); }), "Wrong buffer size for 24bpp bitmap: BufferSize = 8, Width= 2, Height = 2, Scanline = 8"},
      {"2 bits", with([](auto &b) { PutU16(b, 28, 2); }), "Unsupported biBitCount = 2"},
      {"bit fields", with([](auto &b) { PutU32(b, 30, 3); }), "Unsupported biCompression = 3, biBitCount = 24"},
      {"rle8 at 4 bits", with([](auto &b) { PutU16(b, 28, 4); PutU32(b, 30, 1); }), "Unsupported biCompression = 1, biBitCount = 4"},
      {"index equal to colours in use", [&] { TestBmp s = pal8; s.Pixels[2] = 4; return from(s); }(), "Invalide ColorIndex = 4, ColorTableSize = 4"},
      {"257 colours", [&] { TestBmp s = pal8; s.ClrUsed = 257; return from(s); }(), "biClrUsed = 257"},
      {"3 colours at 1 bit", [&] { p = pal8; p.Bits = 1; p.ClrUsed = 3; p.Pixels = {0, 0, 0, 0}; return from(p); }(), "Wrong color table size for 1bpp bitmap: biClrUsed = 3"},
      {"palette shorter than in use", [&] { TestBmp s = pal8; s.ClrUsed = 0; s.PaletteEntries = 4; return from(s); }(), "biClrUsed = 256, ColorTableSize = 4"},
      {"top-down rle", [&] { TestBmp s = pal8; s.Height = -1; s.Compression = 1; s.Pixels = {0, 1}; return from(s); }(), "Top-bottom compressed bitmaps not allowed"},
      {"top-down rle, palette too large", [&] { TestBmp s = pal8; s.Height = -1; s.Compression = 1; s.ClrUsed = 300; s.Pixels = {0, 1}; return from(s); }(), "Top-bottom compressed bitmaps not allowed"},
  };
  ASSERT_EQ(Load(base), 1);
  std::string before = AsRGBA(Bitmap);
  Bitmap->Verbose = 1;
  int64_t blocks, bytes, peakBlocks, peakBytes;
  Memory_GetUsage(&blocks, &bytes, &peakBlocks, &peakBytes);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    LogCapture log;
    EXPECT_EQ(Load(c.Bytes), 0);
    EXPECT_TRUE(log.Contains(c.Line)) << log.Text;
    EXPECT_TRUE(log.Contains("bitmap.cpp:")) << log.Text;
    EXPECT_EQ(AsRGBA(Bitmap), before);
  }
  int64_t blocksAfter, bytesAfter, peakBlocksAfter, peakBytesAfter;
  Memory_GetUsage(&blocksAfter, &bytesAfter, &peakBlocksAfter, &peakBytesAfter);
  EXPECT_EQ(blocksAfter, blocks);
  // The peak can show a block that was allocated and freed again, which the block count misses.
  // Growth below 65536 bytes is allowed; 8192 x 4097 pixels of 4 bytes would take about 134 MB.
  EXPECT_LT(peakBytesAfter - peakBytes, 1 << 16) << "a refused size was allocated";

  // Quiet unless verbose.
  Bitmap->Verbose = 0;
  LogCapture quiet;
  EXPECT_EQ(Load(cases[0].Bytes), 0);
  EXPECT_EQ(quiet.Text, "");
}

TEST_F(BitmapFixture, HeaderlessAndEmptyImages) {
  TestBmp pal;
  pal.Width = 2;
  pal.Bits = 8;
  pal.ClrUsed = 2;
  pal.Pixels = {1, 0, 0, 0};
  std::vector<uint8_t> file = MakeBmp(pal);
  // Without the 14-byte file header the data starts at the info header. 54 + 8 palette bytes + 4
  // pixel bytes - 14 leaves 52, so the next line pads to 54, as a buffer of 53 is refused for its
  // size.
  std::vector<uint8_t> bare(file.begin() + 14, file.end());
  bare.resize(std::max<size_t>(bare.size(), 54), 0);
  EXPECT_EQ(Load(bare), 0);
  Bitmap->AcceptHeaderless = 1;
  ASSERT_EQ(Load(bare), 1);
  EXPECT_EQ(Pixel(0, 0), (std::vector<uint8_t>{1, 254, 3, 255}));
  EXPECT_EQ(Pixel(1, 0), (std::vector<uint8_t>{0, 255, 0, 255}));
  // A headerless palette that reaches past the buffer.
  PutU32(bare, 32, 200);
  EXPECT_EQ(Load(bare), 0);

  // Width 0 succeeds and empties the bitmap.
  TestBmp empty;
  empty.Width = 0;
  empty.Pixels.assign(4, 0);
  ASSERT_EQ(Load(MakeBmp(empty)), 1);
  // A non-null marker that is not read through, so the null below proves the call wrote its output
  // although it returned 0.
  uint8_t *pixels = reinterpret_cast<uint8_t *>(1);
  EXPECT_EQ(Bitmap_GetPixels(Bitmap, &pixels), 0);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(Bitmap->Width, 0);
  EXPECT_EQ(Bitmap->XResolution, kBitmapDefaultResolution);
}

TEST_F(BitmapFixture, ResizeClearsAndReusesTheBlock) {
  ASSERT_EQ(Bitmap_Resize(Bitmap, 4, 3), 1);
  uint8_t *first = Bitmap->Pixels;
  ASSERT_NE(first, nullptr);
  Bitmap_Fill(Bitmap, 1, 2, 3, 4);
  // Bitmap_Fill takes red, green, blue, alpha, while Pixel lists blue first.
  EXPECT_EQ(Pixel(3, 2), (std::vector<uint8_t>{3, 2, 1, 4}));
  ASSERT_EQ(Bitmap_Resize(Bitmap, 4, 3), 1);  // same size: cleared
  EXPECT_EQ(Pixel(3, 2), (std::vector<uint8_t>(4, 0)));
  Bitmap_Fill(Bitmap, 9, 9, 9, 9);
  ASSERT_EQ(Bitmap_Resize(Bitmap, 2, 2), 1);  // smaller: same block, cleared, bottom-up from its start
  EXPECT_EQ(Bitmap->Pixels, first);
  EXPECT_EQ(Bitmap->Stride, 8);
  EXPECT_EQ(Pixel(1, 0), (std::vector<uint8_t>(4, 0)));
  uint8_t *address = nullptr;
  EXPECT_EQ(Bitmap_GetPixelAddress(Bitmap, 0, 1, &address), 1);
  EXPECT_EQ(address, first);  // the bottom row comes first
  // x = 2 is one past the last column of a 2-pixel row. A failed call must leave null, not the
  // address the previous call returned.
  EXPECT_EQ(Bitmap_GetPixelAddress(Bitmap, 2, 0, &address), 0);
  EXPECT_EQ(Bitmap_GetPixelAddress(Bitmap, 0, -1, &address), 0);
  EXPECT_EQ(address, nullptr);
  ASSERT_EQ(Bitmap_Resize(Bitmap, 0, 5), 1);  // a zero dimension changes the fields only
  EXPECT_EQ(Bitmap->Pixels, first);
  ASSERT_EQ(Bitmap_Resize(Bitmap, 64, 64), 1);
  EXPECT_EQ(Bitmap->Allocated, 64 * 64 * 4);
  {
    LogCapture log;
    EXPECT_EQ(Bitmap_Resize(Bitmap, 16385, 1), 0);
    EXPECT_TRUE(log.Contains("16385"));
  }
  EXPECT_EQ(Bitmap->Width, 64);
}

TEST_F(BitmapFixture, PremultiplyRoundsToNearest) {
  Bitmap_Resize(Bitmap, 1, 1);
  // Expected is Channel x Alpha / 255 rounded to nearest: 100 x 128 / 255 = 50.2 gives 50. The
  // last two cases lie on either side of a half, 0.498 giving 0 and 0.502 giving 1.
  struct Case {
    int Channel, Alpha, Expected;
  } cases[] = {{255, 255, 255}, {200, 0, 0}, {255, 128, 128}, {100, 128, 50}, {1, 127, 0}, {1, 128, 1}};
  for (const Case &c : cases) {
    Bitmap_Fill(Bitmap, c.Channel, c.Channel, c.Channel, c.Alpha);
    Bitmap_Premultiply(Bitmap);
    EXPECT_EQ(Pixel(0, 0), (std::vector<uint8_t>{static_cast<uint8_t>(c.Expected), static_cast<uint8_t>(c.Expected),
                                               static_cast<uint8_t>(c.Expected), static_cast<uint8_t>(c.Alpha)}))
        << c.Channel << " " << c.Alpha;
  }
}

TEST(BitmapDeath, FatalReports) {
  // EXPECT_EXIT runs its statement in a child process, so the exits leave this process and its
  // bitmap intact for the next check and for the destroy at the end.
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  uint8_t byte = 0;
  // A size of 0 is fatal, unlike a buffer that is merely too short, which returns 0.
  EXPECT_EXIT(Bitmap_LoadBMP(bitmap, &byte, 0), testing::ExitedWithCode(1), "ABORT: .*Invalid BufferSize \\(0\\)");
  EXPECT_EXIT(Bitmap_Resize(bitmap, -1, 1), testing::ExitedWithCode(1), "ABORT: .*Invalid Width -1");
  EXPECT_EXIT(Bitmap_Resize(bitmap, 1, -2), testing::ExitedWithCode(1), "ABORT: .*Invalid Height -2");
  EXPECT_EXIT(Bitmap_Clear(nullptr), testing::ExitedWithCode(1), "ABORT: .*Pointer is NULL");
  BitmapStruct forged{};
  forged.ClassCheck = "Other";
  EXPECT_EXIT(Bitmap_Fill(&forged, 0, 0, 0, 0), testing::ExitedWithCode(1), "ABORT: .*Struct mismatch");
  Bitmap_Destroy(&bitmap);
  EXPECT_EQ(bitmap, nullptr);
}
