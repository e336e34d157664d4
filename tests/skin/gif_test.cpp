// GIF reader: files written by ImageMagick, Pillow and giflib's gifbuild composed frame by frame
// and compared with ImageMagick's coalesced frames; a small writer of our own (literal LZW codes)
// for the member rules, the interlace order and every refusal.
#include "skin/gif.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skin/bitmap.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void WriteFile(const std::string &path, const Bytes &bytes) {
  // ASSERT_NE needs a function returning void and leaves only this function when it fails; the
  // calling test is marked as failed but runs on.
  FILE *file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

Bytes ReadBytes(const std::string &path) {
  std::string text = ReadFileText(path);
  return Bytes(text.begin(), text.end());
}

// A picture of flat patches, a gradient and a few single pixels, as a binary PPM.
void WritePicture(const std::string &path, int width, int height, int seed) {
  // A binary PPM is a short text header followed by raw RGB bytes, top row first, so the tools can
  // read the picture without a library being needed here.
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      // patch runs from 0 to 6, so red stays within 0 to 216 and green within 75 to 255. With seed
      // 2 the pixel (0, 8) has patch (6 / 5 + 2 * 3 + 2) % 7 = 9 % 7 = 2 and colour (72, 195, 0),
      // which one of the convert commands makes transparent. Changing these formulas means
      // changing that command.
      const int patch = ((x + seed * 3) / 5 + (y / 4) * 3 + seed) % 7;
      // Blue rises from 0 at the left edge to 255 at the right one; the max in its divisor avoids
      // a division by zero for a picture one pixel wide.
      uint8_t rgb[3] = {static_cast<uint8_t>(patch * 36), static_cast<uint8_t>(255 - patch * 30),
                        static_cast<uint8_t>((x * 255) / std::max(1, width - 1))};
      if ((x * 7 + y * 13 + seed) % 29 == 0) rgb[0] = rgb[1] = rgb[2] = 255;
      ppm.append(reinterpret_cast<char *>(rgb), 3);
    }
  }
  WriteFile(path, Bytes(ppm.begin(), ppm.end()));
}

// Ties a GIF to a scope, so that a failed ASSERT, which returns early from the test, still
// destroys it.
struct Decoded {
  GIFStruct *Gif = nullptr;
  Decoded() { GIF_Create(&Gif); }
  ~Decoded() { GIF_Destroy(&Gif); }
  // The pointers lead into Gif and are not owned by the caller. After another decode into the same
  // GIF the list has to be fetched again.
  std::vector<GIFMemberStruct *> Images() const {
    std::vector<GIFMemberStruct *> images;
    GIFMemberStruct *member = nullptr;
    // A null member asks for the first one. The same variable is then passed as the current member
    // and as the place for the next, until the call returns false.
    while (GIF_GetNextMember(Gif, member, &member)) {
      if (member->Type == GIF_TYPEIMAGE) images.push_back(member);
    }
    return images;
  }
};

// A rendered screen as top-down RGBA.
Bytes Render(GIFStruct *gif, GIFMemberStruct *member) {
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  Bytes rgba;
  // A refused rendering leaves rgba empty, which is how the tests for bad colour data recognise
  // it.
  if (GIF_RenderImage(gif, member, bitmap)) {
    for (int y = 0; y < bitmap->Height; y++) {
      for (int x = 0; x < bitmap->Width; x++) {
        // The bitmap keeps its bottom row first, so screen row y is stored at Height - 1 - y: with
        // 16 rows, the top one is row 15 in memory. The channels are picked by their constants to
        // give the RGBA order of the reference files.
        const uint8_t *p = bitmap->Pixels + (bitmap->Height - 1 - y) * bitmap->Stride + 4 * x;
        rgba.insert(rgba.end(), {p[kBitmapRed], p[kBitmapGreen], p[kBitmapBlue], p[kBitmapAlpha]});
      }
    }
  }
  Bitmap_Destroy(&bitmap);
  return rgba;
}

// Same alpha everywhere, same colour where opaque.
::testing::AssertionResult SameFrame(const Bytes &ours, const Bytes &reference) {
  // Also catches a refused rendering, whose empty result cannot match the size of a real frame.
  if (ours.size() != reference.size()) {
    return ::testing::AssertionFailure() << "sizes " << ours.size() << " and " << reference.size();
  }
  for (size_t i = 0; i < ours.size(); i += 4) {
    const bool alphaDiffers = ours[i + 3] != reference[i + 3];
    // The colour stored under a transparent pixel cannot be seen and may differ from writer to
    // writer, so it is left out of the comparison.
    const bool colourDiffers = reference[i + 3] == 255 && (ours[i] != reference[i] || ours[i + 1] != reference[i + 1] ||
                                                           ours[i + 2] != reference[i + 2]);
    if (alphaDiffers || colourDiffers) {
      // i / 4 counts pixels row by row from the top left corner. The casts to int are needed
      // because a uint8_t would be printed as a character.
      return ::testing::AssertionFailure() << "pixel " << i / 4 << ": ours " << int(ours[i]) << "," << int(ours[i + 1])
                                           << "," << int(ours[i + 2]) << "," << int(ours[i + 3]) << " reference "
                                           << int(reference[i]) << "," << int(reference[i + 1]) << ","
                                           << int(reference[i + 2]) << "," << int(reference[i + 3]);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Gif, ComposesLikeImageMagickForFilesOfThreeWriters) {
  TempFolder folder;
  // Neither 37 nor 23 is a multiple of 8, so the interlace passes do not divide the rows evenly.
  // The three seeds give three different frames for the animations.
  for (int i = 0; i < 3; i++) WritePicture(folder.File("p" + std::to_string(i) + ".ppm"), 37, 23, i);
  // Opens a single quote that each command closes after the rest of the file name, as in p +
  // "0.ppm'".
  const std::string p = "'" + folder.Path + "/p";
  // The list f holds the three pictures. The %d is filled in by Python, not here, and each command
  // that uses this prefix adds its own statements and the closing double quote; within it, Python
  // strings therefore use single quotes.
  const std::string python = "/usr/bin/python3 -c \"from PIL import Image; import sys; f=[Image.open('" + folder.Path +
                             "/p%d.ppm' % i) for i in range(3)]; ";
  struct Case {
    const char *Name;
    std::string Command;  // writes out.gif in the folder
    // How many image blocks the file must contain; the number of reference frames is checked
    // against the same count.
    int Images;
  };
  const Case cases[] = {
      {"ImageMagick 87a", "/usr/bin/convert " + p + "0.ppm' -colors 50 GIF87:out.gif", 1},
      {"ImageMagick interlaced", "/usr/bin/convert " + p + "1.ppm' -interlace GIF out.gif", 1},
      {"ImageMagick transparent",
       "/usr/bin/convert " + p + "2.ppm' -transparent 'rgb(72,195,0)' -transparent white out.gif", 1},
      {"ImageMagick animation of cropped frames with transparency",
       "/usr/bin/convert " + p + "0.ppm' \\( +clone -fill red -draw 'rectangle 5,5 12,10' \\) \\( +clone -fill blue "
       "-draw 'circle 25,15 28,18' \\) -delay 10 -dispose None -layers Optimize out.gif",
       3},
      {"Pillow local palettes",
       python + "f[0].save('out.gif', save_all=True, append_images=[f[1].quantize(16), f[2].quantize(200)], "
                "optimize=False, duration=[10,20,30])\"",
       3},
      {"Pillow interlaced", python + "f[0].quantize(40).save('out.gif', interlace=True)\"", 1},
      {"Pillow transparency",
       python + "q=f[1].quantize(64); q.save('out.gif', transparency=q.getpixel((0,0)))\"", 1},
      {"Pillow 1x1", python + "f[0].resize((1,1)).save('out.gif')\"", 1},
      {"gifbuild with a comment, a local palette and an interlaced transparent image",
       "printf '%s\\n' 'screen width 6' 'screen height 5' 'screen colors 4' 'screen background 1' 'screen map' "
       "'rgb 255 000 000 is a' 'rgb 000 255 000 is b' 'rgb 000 000 255 is c' 'rgb 255 255 255 is d' end "
       "comment 'made by gifbuild' end image 'image left 0' 'image top 0' 'image bits 6 by 5' abcdab bcdabc cdabcd "
       "dabcda abcdab 'graphics control' 'disposal mode 1' 'delay 7' 'transparent index 1' end image 'image left 2' "
       "'image top 1' 'image interlaced' 'image map' 'rgb 010 020 030 is x' 'rgb 040 050 060 is y' end "
       "'image bits 3 by 3' xyx yxy xyx | gifbuild > out.gif",
       2},
  };
  for (const Case &c : cases) {
    int status = -1;
    // The old out.gif is removed first, so a command that writes nothing cannot pass with the file
    // of the case before.
    RunCommand("cd '" + folder.Path + "' && rm -f out.gif && " + c.Command, &status);
    ASSERT_EQ(status, 0) << c.Name;
    Bytes file = ReadBytes(folder.File("out.gif"));
    // Coalescing turns each frame into the full screen as it looks at that moment, and the raw
    // frames are written one after another into a single file.
    RunCommand("cd '" + folder.Path + "' && /usr/bin/convert out.gif -coalesce rgba:ref.rgba", &status);
    ASSERT_EQ(status, 0) << c.Name;
    Bytes frames = ReadBytes(folder.File("ref.rgba"));

    Decoded decoded;
    ASSERT_TRUE(GIF_Decode(decoded.Gif, file.data(), static_cast<int>(file.size()))) << c.Name;
    std::vector<GIFMemberStruct *> images = decoded.Images();
    ASSERT_EQ(static_cast<int>(images.size()), c.Images) << c.Name;
    int width = 0, height = 0;
    GIF_GetScreenSize(decoded.Gif, &width, &height);
    const size_t frameSize = static_cast<size_t>(width) * height * 4;
    // A 37x23 screen takes 37 * 23 * 4 = 3404 bytes, so three frames must give 10212. This has to
    // hold before the loop below cuts frames out by offset.
    ASSERT_EQ(frames.size(), frameSize * images.size()) << c.Name;
    for (size_t k = 0; k < images.size(); k++) {
      Bytes reference(frames.begin() + k * frameSize, frames.begin() + (k + 1) * frameSize);
      EXPECT_TRUE(SameFrame(Render(decoded.Gif, images[k]), reference)) << c.Name << " frame " << k;
    }
  }
}

// ---- our own writer ------------------------------------------------------------------------

namespace {

// LZW codes, least significant bit first, in sub-blocks of up to 255 bytes.
struct CodeWriter {
  Bytes Packed;
  // Holds the bits not yet written out. Put leaves fewer than 8 of them, so adding a code of up to
  // 12 bits stays well within 32.
  uint32_t Accumulator = 0;
  int Count = 0;
  void Put(int code, int width) {
    // Each code goes above the bits already waiting. Codes 4, 1 and 5 at 3 bits give 4 + (1 << 3)
    // + (5 << 6) = 0x14C: the byte 0x4C is written and the last bit waits for Blocks, which adds
    // it as 0x01.
    Accumulator |= static_cast<uint32_t>(code) << Count;
    Count += width;
    while (Count >= 8) {
      Packed.push_back(static_cast<uint8_t>(Accumulator));
      Accumulator >>= 8;
      Count -= 8;
    }
  }
  Bytes Blocks() {
    if (Count > 0) Packed.push_back(static_cast<uint8_t>(Accumulator));
    Count = 0;
    Bytes out;
    // Each sub-block starts with its length in one byte, hence at most 255 bytes of data: 300
    // packed bytes become blocks of 255 and 45. The zero after the loop ends the sequence.
    for (size_t i = 0; i < Packed.size(); i += 255) {
      const size_t n = std::min<size_t>(255, Packed.size() - i);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), Packed.begin() + i, Packed.begin() + i + n);
    }
    out.push_back(0);
    return out;
  }
};

// Image data of literal codes only, tracking the decoder's table so the width grows as it must.
// clearWhenFull false lets the table fill up to 4096 and go on without a clear code.
Bytes LiteralImageData(const Bytes &indices, int minimum = 8, bool clearWhenFull = true, bool endCode = true) {
  CodeWriter writer;
  // With a minimum of 2, the colours are codes 0 to 3, the clear code is 4, the end code 5 and the
  // first free entry 6, and codes start out 3 bits wide.
  const int clear = 1 << minimum;
  int width = minimum + 1;
  int nextFree = clear + 2;
  bool first = true;
  writer.Put(clear, width);
  for (uint8_t index : indices) {
    // The clear code is still written at the old width, since the decoder goes back to the short
    // one only after reading it. With a minimum of 2 this happens after 4091 indices: the first
    // adds no entry, the next 4090 fill 6 to 4095.
    if (clearWhenFull && nextFree == 4096) {
      writer.Put(clear, width);
      width = minimum + 1;
      nextFree = clear + 2;
      first = true;
    }
    writer.Put(index, width);
    // The decoder adds an entry for each code that has a predecessor, so the first one after a
    // clear adds none. The entries are never used here but must be counted, because they decide
    // the code width.
    if (!first && nextFree < 4096) {
      nextFree++;
      // Widens as soon as the next free entry no longer fits. With a minimum of 2, the third index
      // brings nextFree to 8, more than 7, so the fourth is written with 4 bits. Twelve bits is
      // the largest width GIF has.
      if (nextFree > (1 << width) - 1 && width < 12) width++;
    }
    first = false;
  }
  if (endCode) writer.Put(clear + 1, width);
  // The minimum code size stands in front of the sub-blocks as a byte of its own, outside their
  // length counts.
  Bytes out{static_cast<uint8_t>(minimum)};
  Bytes blocks = writer.Blocks();
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

// Appends blocks in the order of the calls and checks nothing, so the same calls build good files
// and broken ones. A test that needs a file without its end reads Out instead of calling Trailer.
struct GifWriter {
  Bytes Out;
  // GIF stores numbers low byte first: 20000, which is 0x4E20, becomes 0x20 0x4E.
  void Word(int value) {
    Out.push_back(static_cast<uint8_t>(value));
    Out.push_back(static_cast<uint8_t>(value >> 8));
  }
  // A table of 2^(bits) entries: entry i is (i*40, 255-i*40, i) wrapped to bytes.
  void Table(int bits) {
    for (int i = 0; i < (1 << bits); i++) {
      Out.insert(Out.end(), {static_cast<uint8_t>(i * 40), static_cast<uint8_t>(255 - i * 40), static_cast<uint8_t>(i)});
    }
  }
  GifWriter &Header(int width, int height, int tableBits = 2, int background = 0, const char *version = "GIF89a") {
    // Exactly six characters are copied, signature and version together, so version must not be
    // shorter.
    Out.insert(Out.end(), version, version + 6);
    Word(width);
    Word(height);
    // The top bit announces a global table and the low three bits hold its size less one: 2 bits
    // give 0x81 and four entries. With tableBits 0 the byte is 0 and no table follows.
    Out.push_back(static_cast<uint8_t>(tableBits ? 0x80 | (tableBits - 1) : 0));
    Out.push_back(static_cast<uint8_t>(background));
    Out.push_back(0);
    if (tableBits) Table(tableBits);
    return *this;
  }
  GifWriter &Control(int transparent, int delay) {
    // A negative transparent leaves the flag clear, and the index byte is then written as 0. The
    // disposal bits stay 0 in either case.
    Out.insert(Out.end(), {0x21, 0xF9, 4, static_cast<uint8_t>(transparent >= 0 ? 1 : 0)});
    Word(delay);
    Out.insert(Out.end(), {static_cast<uint8_t>(transparent >= 0 ? transparent : 0), 0});
    return *this;
  }
  GifWriter &Comment(const std::string &text) {
    // The text goes into a single sub-block, so it must be 1 to 255 bytes long to suit the one
    // length byte.
    Out.insert(Out.end(), {0x21, 0xFE, static_cast<uint8_t>(text.size())});
    Out.insert(Out.end(), text.begin(), text.end());
    Out.push_back(0);
    return *this;
  }
  GifWriter &Image(int left, int top, int width, int height, const Bytes &data, int localBits = 0,
                   bool interlaced = false) {
    Out.push_back(0x2C);
    Word(left);
    Word(top);
    Word(width);
    Word(height);
    // Joins the flag and size of a local table with the interlace bit: one table bit and
    // interlacing give 0x80 | 0 | 0x40 = 0xC0. The data must already begin with its minimum code
    // size, as LiteralImageData returns it.
    Out.push_back(static_cast<uint8_t>((localBits ? 0x80 | (localBits - 1) : 0) | (interlaced ? 0x40 : 0)));
    if (localBits) Table(localBits);
    Out.insert(Out.end(), data.begin(), data.end());
    return *this;
  }
  GifWriter &Raw(const Bytes &bytes) {
    Out.insert(Out.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Bytes Trailer() {
    Out.push_back(0x3B);
    return Out;
  }
};

// For LiteralImageData, modulo must not exceed 1 << minimum, or an index would collide with the
// clear and end codes.
Bytes Ramp(int count, int modulo) {
  Bytes indices(count);
  for (int i = 0; i < count; i++) indices[i] = static_cast<uint8_t>(i % modulo);
  return indices;
}

struct Outcome {
  bool Decoded;
  std::string Log;
};

Outcome DecodeLogged(const Bytes &file) {
  // Captures what is logged while decoding. The GIF is gone when the function returns, so the
  // result carries just the verdict and a copy of the text.
  LogCapture log;
  Decoded decoded;
  bool ok = GIF_Decode(decoded.Gif, file.data(), static_cast<int>(file.size()));
  return Outcome{ok, log.Text};
}

}  // namespace

TEST(Gif, OurWriterIsReadByImageMagickAsWeReadIt) {
  // The literal-code writer is only a fair fixture if a real reader agrees with it, including
  // across a full table and its clear code.
  TempFolder folder;
  Bytes indices = Ramp(90 * 60, 4);
  // Every seventh index is replaced, so the picture is more than a plain repetition of 0 to 3. Its
  // 5400 indices exceed the 4091 that fill the table, which brings one clear code into the middle
  // of the data.
  for (size_t i = 0; i < indices.size(); i += 7) indices[i] = static_cast<uint8_t>((i / 7) % 4);
  Bytes file = GifWriter().Header(90, 60).Image(0, 0, 90, 60, LiteralImageData(indices, 2)).Trailer();
  WriteFile(folder.File("w.gif"), file);
  int status = -1;
  RunCommand("/usr/bin/convert '" + folder.File("w.gif") + "' rgba:'" + folder.File("w.rgba") + "'", &status);
  ASSERT_EQ(status, 0);
  Decoded decoded;
  ASSERT_TRUE(GIF_Decode(decoded.Gif, file.data(), static_cast<int>(file.size())));
  // Compares the decoded indices first and the rendered colours after, so a failure tells whether
  // the codes or the colours went wrong.
  EXPECT_EQ(Bytes(decoded.Images()[0]->Data, decoded.Images()[0]->Data + 90 * 60), indices);
  EXPECT_TRUE(SameFrame(Render(decoded.Gif, decoded.Images()[0]), ReadBytes(folder.File("w.rgba"))));
}

TEST(Gif, MembersKeepFileOrderAndTakeThePendingGraphicControl) {
  // The comment stands between the graphic control and the first image on purpose: the control
  // must wait past it for the next image. The second image has no control before it.
  Bytes file = GifWriter()
                   .Header(16, 16)
                   .Control(3, 25)
                   .Comment("hello")
                   .Image(0, 0, 16, 16, LiteralImageData(Ramp(256, 4)))
                   .Image(4, 4, 2, 2, LiteralImageData(Ramp(4, 4)))
                   .Raw({0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0})
                   .Trailer();
  Decoded decoded;
  ASSERT_TRUE(GIF_Decode(decoded.Gif, file.data(), static_cast<int>(file.size())));
  std::vector<int> types;
  GIFMemberStruct *member = nullptr;
  while (GIF_GetNextMember(decoded.Gif, member, &member)) {
    int type = 0;
    GIF_GetMemberType(decoded.Gif, member, &type);
    types.push_back(type);
  }
  // The graphic control does not appear as a member; its values are found in the image that took
  // it.
  EXPECT_EQ(types, (std::vector<int>{GIF_TYPECOMMENT, GIF_TYPEIMAGE, GIF_TYPEIMAGE, GIF_TYPEAPPLICATION}));
  GIF_GetFirstMember(decoded.Gif, &member);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(member->Data), member->DataSize), "hello");
  std::vector<GIFMemberStruct *> images = decoded.Images();
  int delay = -1;
  GIF_GetMemberDelay(decoded.Gif, images[0], &delay);
  EXPECT_EQ(delay, 25);
  EXPECT_EQ(images[0]->TransparentIndex, 3);
  GIF_GetMemberDelay(decoded.Gif, images[1], &delay);
  EXPECT_EQ(delay, 0);
  // The control was used up by the first image, so the second falls back to no delay and to -1, no
  // transparent colour.
  EXPECT_EQ(images[1]->TransparentIndex, -1);
  GIF_GetNextMember(decoded.Gif, images[1], &member);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(member->Identifier), 8), "NETSCAPE");
  // The data counts without its length byte: of 3, 1, 0, 0 in the file, the last three remain.
  EXPECT_EQ(member->DataSize, 3);

  // The first image's transparent index clears the alpha; the second image draws over it.
  Bytes screen = Render(decoded.Gif, images[1]);
  ASSERT_EQ(screen.size(), 16u * 16 * 4);
  EXPECT_EQ(screen[3 * 4 + 3], 0);           // (3, 0): index 3, transparent
  EXPECT_EQ(screen[2 * 4 + 3], 255);         // (2, 0): index 2
  EXPECT_EQ(screen[2 * 4 + 0], 80);          // its red
  EXPECT_EQ(screen[(4 * 16 + 5) * 4 + 3], 255);  // (5, 4): the second image's index 1
  // The pixel lies at (1, 0) within the second image, which was placed at (4, 4). Its index 1 has
  // green 255 - 40 = 215.
  EXPECT_EQ(screen[(4 * 16 + 5) * 4 + 1], 215);

  // A new decode replaces everything; a failed one leaves the GIF empty.
  Bytes broken = file;
  // Drops just the trailer byte, so the decode fails after the members have been read and must
  // still give them up.
  broken.resize(broken.size() - 1);
  EXPECT_FALSE(GIF_Decode(decoded.Gif, broken.data(), static_cast<int>(broken.size())));
  int width = -1, height = -1;
  GIF_GetScreenSize(decoded.Gif, &width, &height);
  EXPECT_EQ(width, 0);
  EXPECT_FALSE(GIF_GetFirstMember(decoded.Gif, &member));
}

TEST(Gif, InterlacedRowsComeInFourPasses) {
  // With a width of 1, each row is one pixel whose index is its place in the stream. The indices
  // go up to 9, so the minimum is 4 bits; they exceed the table of four colours, which matters
  // only to rendering.
  Bytes file = GifWriter().Header(1, 10).Image(0, 0, 1, 10, LiteralImageData(Ramp(10, 10), 4), 0, true).Trailer();
  Decoded decoded;
  ASSERT_TRUE(GIF_Decode(decoded.Gif, file.data(), static_cast<int>(file.size())));
  const uint8_t *rows = decoded.Images()[0]->Data;
  // For 10 rows the passes are: from 0 in steps of 8 (0, 8), from 4 in steps of 8 (4), from 2 in
  // steps of 4 (2, 6), and from 1 in steps of 2 (1, 3, 5, 7, 9).
  const int order[10] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  for (int i = 0; i < 10; i++) EXPECT_EQ(rows[order[i]], i) << "stream row " << i;
}

TEST(Gif, ShortAndLongImageDataStayWithinTheImage) {
  // Fewer codes than pixels: the rest stays index 0. More codes than pixels: they are read
  // and dropped.
  Bytes shortFile = GifWriter().Header(8, 8).Image(0, 0, 8, 8, LiteralImageData(Bytes(10, 3), 2)).Trailer();
  // 5000 codes for 64 pixels also go past a full table and its clear code, so the surplus must be
  // decoded properly and not merely skipped at the first extra one.
  Bytes longFile = GifWriter().Header(8, 8).Image(0, 0, 8, 8, LiteralImageData(Bytes(5000, 2), 2)).Trailer();
  Decoded decoded;
  ASSERT_TRUE(GIF_Decode(decoded.Gif, shortFile.data(), static_cast<int>(shortFile.size())));
  const uint8_t *data = decoded.Images()[0]->Data;
  EXPECT_EQ(data[9], 3);
  // Ten codes fill the pixels 0 to 9, so 10 is the first one without data and 63 the last of the
  // image.
  EXPECT_EQ(data[10], 0);
  EXPECT_EQ(data[63], 0);
  ASSERT_TRUE(GIF_Decode(decoded.Gif, longFile.data(), static_cast<int>(longFile.size())));
  EXPECT_EQ(decoded.Images()[0]->Data[63], 2);
}

TEST(Gif, MalformedFilesAreRefusedWithTheirReason) {
  // Valid data for a 16x16 image, so the cases that use it fail for the fault they are named
  // after.
  const Bytes image16 = LiteralImageData(Ramp(256, 4));
  struct Case {
    const char *Name;
    Bytes File;
    std::string Message;
  };
  Bytes badSignature = GifWriter().Header(16, 16).Image(0, 0, 16, 16, image16).Trailer();
  badSignature[0] = 'J';
  // The message gives the offset of the bad byte: 13 bytes of header and 4 * 3 of colour table put
  // it at 25. In the extension case 0x21 stands at 25, so the unknown label is at 26.
  Bytes unknownBlock = GifWriter().Header(16, 16).Raw({0x2A}).Trailer();
  // In the case of a code beyond the table, the bytes 0x34 0x00 are read as 3-bit codes, low bits
  // first: 0x34 & 7 is 4, the clear code, and the next three bits give 6. That is the first free
  // entry, which does not exist yet directly after a clear.
  const Case cases[] = {
      {"signature", badSignature, "Invalid GIF Signature [JIF]\n"},
      {"version", GifWriter().Header(16, 16, 2, 0, "GIF88a").Trailer(), "GIF Version not supported [88a]\n"},
      {"one pixel wider than the screen", GifWriter().Header(16, 16).Image(0, 0, 17, 16, image16).Trailer(),
       "GIF Image (0, 0, 17, 16) not fits to logical screen boundary (16, 16)\n"},
      {"image of no width", GifWriter().Header(16, 16).Image(0, 0, 0, 16, image16).Trailer(),
       "GIF Image has invalid size (0, 16)\n"},
      {"screen beyond the ceiling", GifWriter().Header(20000, 1).Trailer(), "GIF Image has invalid size (20000, 1)\n"},
      {"screen of too many pixels", GifWriter().Header(5000, 5000).Trailer(), "GIF Image has invalid size (5000, 5000)\n"},
      {"start code 1", GifWriter().Header(16, 16).Image(0, 0, 16, 16, LiteralImageData(Ramp(256, 2), 1)).Trailer(),
       "Invalid Start Code (1)\n"},
      {"start code 9", GifWriter().Header(16, 16).Image(0, 0, 16, 16, {9, 0}).Trailer(), "Invalid Start Code (9)\n"},
      {"full table without a clear code",
       GifWriter().Header(100, 100).Image(0, 0, 100, 100, LiteralImageData(Ramp(5000, 4), 2, false)).Trailer(),
       "No clear code afer CodeSize overrun\n"},
      {"code beyond the table", GifWriter().Header(4, 4).Image(0, 0, 4, 4, {2, 2, 0x34, 0x00, 0}).Trailer(),
       "Unexpected code (6)\n"},
      {"unknown block", unknownBlock, "Unknown primary operator 0x2A (25)\n"},
      {"unknown extension", GifWriter().Header(16, 16).Raw({0x21, 0x00, 0}).Trailer(),
       "Unknown secondary operator 0x00 (26)\n"},
      {"graphic control of 5 bytes", GifWriter().Header(16, 16).Raw({0x21, 0xF9, 5, 0, 0, 0, 0, 0, 0}).Trailer(),
       "Block of 5 bytes appear, while expecting (4)\n"},
      {"no trailer", GifWriter().Header(16, 16).Image(0, 0, 16, 16, image16).Out, "Unexpected end of stream\n"},
      {"no image data", GifWriter().Header(16, 16).Image(0, 0, 16, 16, {}).Out, "Unable to read image data\n"},
      {"cut inside a sub-block", GifWriter().Header(16, 16).Image(0, 0, 16, 16, {8, 200, 0x00, 0x01}).Out,
       "Unexpected end of stream\n"},
  };
  for (const Case &c : cases) {
    Outcome outcome = DecodeLogged(c.File);
    EXPECT_FALSE(outcome.Decoded) << c.Name;
    EXPECT_NE(outcome.Log.find(c.Message), std::string::npos) << c.Name << ": " << outcome.Log;
  }
}

// These files decode, since colours are looked up only when an image is rendered. In the second
// case the indices run from 0 to 7 over four entries, and the message names 4, the first one
// outside.
TEST(Gif, RenderingRefusesBadColourData) {
  struct Case {
    const char *Name;
    Bytes File;
    std::string Message;
  };
  const Case cases[] = {
      {"background beyond the table", GifWriter().Header(4, 4, 2, 5).Image(0, 0, 4, 4, LiteralImageData(Ramp(16, 4))).Trailer(),
       "Invalid BackgroundColorIndex (5), GlobalColorTableSize (4)\n"},
      {"index beyond the table", GifWriter().Header(4, 4).Image(0, 0, 4, 4, LiteralImageData(Ramp(16, 8))).Trailer(),
       "Invalid Color Index (4), Color Table Size (4)\n"},
      {"no table at all", GifWriter().Header(4, 4, 0).Image(0, 0, 4, 4, LiteralImageData(Ramp(16, 4))).Trailer(),
       "GIF file does not contain Global Color Table\n"},
  };
  for (const Case &c : cases) {
    Decoded decoded;
    ASSERT_TRUE(GIF_Decode(decoded.Gif, c.File.data(), static_cast<int>(c.File.size()))) << c.Name;
    // Starts after the decode, so the message has to come from the rendering.
    LogCapture log;
    EXPECT_TRUE(Render(decoded.Gif, decoded.Images()[0]).empty()) << c.Name;
    EXPECT_TRUE(log.Contains(c.Message)) << c.Name << ": " << log.Text;
  }
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and the
// objects here stay usable for the next check. The expected texts are regular expressions, hence
// the escaped parentheses.
TEST(GifDeathTest, ProgrammingErrorsAreFatal) {
  Bytes file = GifWriter().Header(16, 16).Comment("x").Image(0, 0, 16, 16, LiteralImageData(Ramp(256, 4))).Trailer();
  Decoded one, other;
  ASSERT_TRUE(GIF_Decode(one.Gif, file.data(), static_cast<int>(file.size())));
  GIFMemberStruct *comment = nullptr;
  // The comment comes first in the file and so is the first member; it serves as the wrong type
  // for the delay and for rendering, and as a foreign member for the second GIF.
  GIF_GetFirstMember(one.Gif, &comment);
  int delay = 0;
  EXPECT_EXIT(GIF_GetMemberDelay(one.Gif, comment, &delay), ::testing::ExitedWithCode(1), "Invalid GIF member type \\(2\\)");
  EXPECT_EXIT(GIF_GetMemberType(other.Gif, comment, &delay), ::testing::ExitedWithCode(1), "belongs to GIF");
  BitmapStruct *bitmap = nullptr;
  Bitmap_Create(&bitmap);
  EXPECT_EXIT(GIF_RenderImage(one.Gif, comment, bitmap), ::testing::ExitedWithCode(1), "Unexpected GIF Member type \\(2\\)");
  Bitmap_Destroy(&bitmap);
}
