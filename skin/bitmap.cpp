// Bitmaps and the BMP reader. Every size taken from a file is checked against the buffer and the
// image ceiling in 64-bit arithmetic before anything is allocated or read, so a hostile image is
// a refusal (printed when Verbose is set), never a wild read or write. A decode makes exactly one
// allocation, the zeroed pixel block, and converts rows in one pass.
#include "skin/bitmap.h"

#include <cstring>

// Turns BMP data into 32-bit pixel blocks and offers the basic operations on them. Loading reads
// the headers, settles geometry, palette and pixel array in one working record, then hands it to a
// plain or a run-length converter that fills a separate block; the bitmap takes that block only
// when conversion succeeds. Rows are kept bottom-up without padding, and the functions that work
// on pixels share the rule that the allocated block may be larger than the picture.
const char kBitmapTag[] = "BitmapStruct";

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
// File header plus info header, 14 + 40. The minimum also applies to images without a file header.
constexpr int kSmallestBMP = 54;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRLE8 = 1;
constexpr uint32_t kCompressionRLE4 = 2;

// Every refusal of the reader: the reason with its source position when the bitmap is verbose.
#define BMP_REFUSE(bitmap, format, ...)                                    \
  do {                                                                     \
    if ((bitmap)->Verbose == 1) Core_Print("%s:%d " format, CORE_SITE, ##__VA_ARGS__); \
    return 0;                                                              \
  } while (0)

// Values printed in the reader's messages as their 32-bit words.
int AsInt(int64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// The file's header widened to 32-bit fields: planes and bit count take only two bytes each in the
// file, so this cannot be copied over the raw bytes.
struct InfoHeader {
  uint32_t Size;
  int32_t Width;
  int32_t Height;
  uint32_t Planes;
  uint32_t BitCount;
  uint32_t Compression;
  int32_t XPelsPerMeter;
  int32_t YPelsPerMeter;
  uint32_t ClrUsed;
  uint32_t ClrImportant;
};

// Needs 40 readable bytes at the pointer. The four bytes at offset 20, the stored image size, are
// skipped because the reader works the size out from the geometry.
InfoHeader ReadInfoHeader(const uint8_t *at) {
  InfoHeader info;
  info.Size = Bitmap_ReadU32(at);
  info.Width = static_cast<int32_t>(Bitmap_ReadU32(at + 4));
  info.Height = static_cast<int32_t>(Bitmap_ReadU32(at + 8));
  info.Planes = Bitmap_ReadU16(at + 12);
  info.BitCount = Bitmap_ReadU16(at + 14);
  info.Compression = Bitmap_ReadU32(at + 16);
  info.XPelsPerMeter = static_cast<int32_t>(Bitmap_ReadU32(at + 24));
  info.YPelsPerMeter = static_cast<int32_t>(Bitmap_ReadU32(at + 28));
  info.ClrUsed = Bitmap_ReadU32(at + 32);
  info.ClrImportant = Bitmap_ReadU32(at + 36);
  return info;
}

// What a converter works on: the checked geometry, the palette and the pixel array.
struct Decode {
  BitmapStruct *Bitmap;  // for Verbose only
  int32_t Width;
  // Positive by the time a converter runs; the sign of the file's height is moved into TopDown.
  int32_t Height;
  int TopDown;
  uint32_t BitCount;
  const uint8_t *Palette;  // {blue, green, red, reserved} entries
  // Whole entries that fit between the info header and the pixel array, which may differ from the
  // number the header claims.
  int64_t PaletteEntries;
  // Upper bound for a pixel's index; filled in only for images of 8 bits or fewer.
  int64_t ColorsInUse;
  const uint8_t *Data;  // pixel array, to the end of the buffer
  int64_t DataSize;
  uint8_t *Out;  // the new zeroed block, bottom-up
};

// Row 0 is the bottom row of the picture and lies at the start of the block.
uint8_t *OutRow(const Decode &d, int64_t bottomRow) { return d.Out + bottomRow * 4 * static_cast<int64_t>(d.Width); }

// Does no range check: the caller must have made sure that index is below ColorsInUse. The entry's
// fourth byte is ignored and the pixel made opaque.
void PutPaletteColor(const Decode &d, uint8_t *to, uint32_t index) {
  const uint8_t *entry = d.Palette + 4 * static_cast<int64_t>(index);
  to[kBitmapBlue] = entry[0];
  to[kBitmapGreen] = entry[1];
  to[kBitmapRed] = entry[2];
  to[kBitmapAlpha] = 255;
}

// The palette rules shared by plain and compressed palette images.
int CheckPalette(Decode &d, int64_t maximum) {
  BitmapStruct *bitmap = d.Bitmap;
  // Both tests together guarantee that an index below ColorsInUse reads inside the palette. An
  // 8-bit image with biClrUsed 0 counts as 256 colours and so needs 1024 bytes of palette.
  if (d.ColorsInUse > maximum) {
    BMP_REFUSE(bitmap, "Wrong color table size for %dbpp bitmap: biClrUsed = %d\n", static_cast<int>(d.BitCount),
               AsInt(d.ColorsInUse));
  }
  if (d.PaletteEntries < d.ColorsInUse) {
    BMP_REFUSE(bitmap, "Wrong color table size for %dbpp bitmap: biClrUsed = %d, ColorTableSize = %d\n",
               static_cast<int>(d.BitCount), AsInt(d.ColorsInUse), AsInt(d.PaletteEntries));
  }
  return 1;
}

// Checks the stored rows of an uncompressed image against the pixel array.
int CheckPlainSize(const Decode &d) {
  BitmapStruct *bitmap = d.Bitmap;
  // Must use the same scanline formula as ConvertPlain, which reads its rows without further
  // bounds checks on the strength of this test.
  int64_t scanline = Bitmap_ScanlineSize(static_cast<int>(d.BitCount), d.Width);
  if (d.DataSize < scanline * d.Height) {
    BMP_REFUSE(bitmap, "Wrong buffer size for %dbpp bitmap: BufferSize = %d, Width= %d, Height = %d, Scanline = %d\n",
               static_cast<int>(d.BitCount), AsInt(d.DataSize), d.Width, d.Height, AsInt(scanline));
  }
  return 1;
}

// The 5-bit channel of a 16-bit pixel spread to 8 bits: integer part of c x 255 / 31 + 0.5.
constexpr uint8_t FiveBitLevel(uint32_t c) { return static_cast<uint8_t>((c * 510 + 31) / 62); }

int ConvertPlain(Decode &d) {
  BitmapStruct *bitmap = d.Bitmap;
  int64_t scanline = Bitmap_ScanlineSize(static_cast<int>(d.BitCount), d.Width);
  for (int64_t stored = 0; stored < d.Height; stored++) {
    const uint8_t *in = d.Data + stored * scanline;
    // A top-down file stores the top row first, so it goes to the highest row of the block: with
    // height 3, stored row 0 lands in row 2.
    uint8_t *out = OutRow(d, d.TopDown ? d.Height - 1 - stored : stored);
    switch (d.BitCount) {
      case 32:
        // The fourth byte is taken over as alpha exactly as stored; the other depths set alpha to
        // 255.
        memcpy(out, in, 4 * static_cast<size_t>(d.Width));
        break;
      case 24:
        for (int32_t x = 0; x < d.Width; x++, in += 3, out += 4) {
          out[kBitmapBlue] = in[0];
          out[kBitmapGreen] = in[1];
          out[kBitmapRed] = in[2];
          out[kBitmapAlpha] = 255;
        }
        break;
      case 16:
        for (int32_t x = 0; x < d.Width; x++, in += 2, out += 4) {
          // Three 5-bit channels with blue lowest; the top bit is ignored. 0x4210 holds 16 in each
          // channel, and (16 * 510 + 31) / 62 makes each one 132.
          uint32_t value = Bitmap_ReadU16(in);
          out[kBitmapBlue] = FiveBitLevel(value & 31);
          out[kBitmapGreen] = FiveBitLevel((value >> 5) & 31);
          out[kBitmapRed] = FiveBitLevel((value >> 10) & 31);
          out[kBitmapAlpha] = 255;
        }
        break;
      default: {  // 8, 4 and 1 bits: indexes packed most significant first
        uint32_t bits = d.BitCount;
        uint32_t mask = (1u << bits) - 1;
        for (int64_t x = 0; x < d.Width; x++, out += 4) {
          int64_t bit = x * bits;
          // Picks the byte, then shifts the pixel down to the low bits. At 4 bits, x = 3 starts at
          // bit 12, so byte 1 is shifted by 0 and gives its low half; at 1 bit, x = 10 shifts byte
          // 1 by 5.
          uint32_t index = (in[bit / 8] >> (8 - bits - bit % 8)) & mask;
          // A bad index can turn up after many rows are done; ParseBMP then throws the half-filled
          // block away.
          if (index >= d.ColorsInUse) {
            BMP_REFUSE(bitmap, "Invalide ColorIndex = %d, ColorTableSize = %d\n", static_cast<int>(index),
                       AsInt(d.ColorsInUse));
          }
          PutPaletteColor(d, out, index);
        }
        break;
      }
    }
  }
  return 1;
}

// RLE8 and RLE4: pairs of bytes, an encoded run or an escape (end of line, end of bitmap, delta,
// absolute run). The image starts in palette colour 0, so skipped pixels keep it.
int ConvertRunLength(Decode &d) {
  BitmapStruct *bitmap = d.Bitmap;
  const int four = d.BitCount == 4;
  // Colour 0 can be used without a check, because CheckPalette has run and at least one colour is
  // in use.
  for (int64_t row = 0; row < d.Height; row++) {
    uint8_t *out = OutRow(d, row);
    for (int32_t x = 0; x < d.Width; x++) PutPaletteColor(d, out + 4 * static_cast<int64_t>(x), 0);
  }
  const uint8_t *in = d.Data;
  int64_t left = d.DataSize;
  int64_t x = 0;
  int64_t y = 0;
  for (;;) {
    // Each turn needs a full pair, and the end-of-bitmap escape is the only successful way out.
    // Data that merely stops is refused even if every pixel has been written.
    if (left < 2) BMP_REFUSE(bitmap, "Unexpected end of buffer\n");
    uint32_t first = in[0];
    uint32_t second = in[1];
    in += 2;
    left -= 2;
    const uint8_t *indexes = nullptr;  // absolute run
    if (first == 0) {
      if (second == 0) {
        // The row is not checked here: the position matters only when a run is about to be drawn,
        // so an end of line after the last row is accepted.
        x = 0;
        y++;
        continue;
      }
      if (second == 1) return 1;
      if (second == 2) {
        if (left < 2) BMP_REFUSE(bitmap, "Unexpected end of buffer\n");
        // Moves right and towards the top of the picture, as rows count from the bottom. Nothing
        // is written for the pixels passed over.
        x += in[0];
        y += in[1];
        in += 2;
        left -= 2;
        continue;
      }
      // Absolute runs are padded to an even number of bytes. Five pixels take 6 bytes in RLE8; in
      // RLE4 they need 3 bytes and take (5 + 3) / 4 * 2 = 4.
      int64_t runBytes = four ? (second + 3) / 4 * 2 : second + (second & 1);
      if (left < runBytes) BMP_REFUSE(bitmap, "Unexpected end of buffer\n");
      indexes = in;
      in += runBytes;
      left -= runBytes;
    }
    // An encoded run has its length in the first byte; an absolute run has 0 there and its length,
    // at least 3, in the second.
    int64_t count = first != 0 ? first : second;
    // A full row leaves x equal to the width, so a further run without an end of line or delta is
    // refused instead of wrapping to the next row.
    if (x >= d.Width || y >= d.Height) {
      BMP_REFUSE(bitmap, "Invalid position (%d, %d), biWidth = %d, biHeight = %d\n", AsInt(x), AsInt(y), d.Width,
                 d.Height);
    }
    // With width 10, a run of 5 at x = 8 is refused in RLE8 and shortened to 2 pixels in RLE4.
    if (x + count > d.Width) {
      if (!four) {
        BMP_REFUSE(bitmap, "Run crosses line boundary. Position (%d, %d), Count = %d biWidth = %d\n", AsInt(x),
                   AsInt(y), AsInt(count), d.Width);
      }
      count = d.Width - x;  // an RLE4 run is cut at the row's end; the stream goes on in step
    }
    uint8_t *out = OutRow(d, y) + 4 * x;
    for (int64_t k = 0; k < count; k++, out += 4) {
      uint32_t index;
      if (indexes == nullptr) {
        // In RLE4 the second byte holds two colours used in turn, high half first: a run of 5 with
        // 0x1A gives 1, 10, 1, 10, 1.
        index = four ? ((k & 1) ? second & 15 : second >> 4) : second;
      } else {
        // Here each RLE4 byte holds two consecutive pixels, so the byte advances with every second
        // one.
        index = four ? ((k & 1) ? indexes[k / 2] & 15 : indexes[k / 2] >> 4) : indexes[k];
      }
      if (index >= d.ColorsInUse) {
        BMP_REFUSE(bitmap, "Invalid ColorIndex = %d, biClrUsed = %d\n", static_cast<int>(index), AsInt(d.ColorsInUse));
      }
      PutPaletteColor(d, out, index);
    }
    x += count;
  }
}

// Allocated must be the size the block was requested with, since it is passed back to Memory_Free.
// Width, height and stride are not touched, so the caller sets them when the picture changes.
void FreePixels(BitmapStruct *bitmap) {
  if (bitmap->Pixels != nullptr) Memory_Free(bitmap->Pixels, bitmap->Allocated, 1, CORE_SITE);
  bitmap->Pixels = nullptr;
  bitmap->Allocated = 0;
}

// Parses the headers, checks every size, and converts into a new block; the bitmap takes the
// block only on success.
int ParseBMP(BitmapStruct *bitmap, const uint8_t *buffer, int size) {
  if (size < kSmallestBMP) BMP_REFUSE(bitmap, "Invalid BufferSize = %d\n", size);
  int64_t fileSize;
  int64_t offBits;
  int64_t infoStart;
  if (buffer[0] == 'B' && buffer[1] == 'M') {
    fileSize = Bitmap_ReadU32(buffer + 2);
    // The declared size may exceed the buffer but not fall short of it, so bytes after the
    // declared end are refused.
    if (fileSize < size) {
      BMP_REFUSE(bitmap, "Invalid bitmap file header. bfSize = %d, BufferSize = %d\n", AsInt(fileSize), size);
    }
    if (Bitmap_ReadU16(buffer + 6) != 0) {
      BMP_REFUSE(bitmap, "Invalid bitmap file header. bfReserved1 = %d\n", static_cast<int>(Bitmap_ReadU16(buffer + 6)));
    }
    if (Bitmap_ReadU16(buffer + 8) != 0) {
      BMP_REFUSE(bitmap, "Invalid bitmap file header. bfReserved2 = %d\n", static_cast<int>(Bitmap_ReadU16(buffer + 8)));
    }
    offBits = Bitmap_ReadU32(buffer + 10);
    infoStart = kFileHeaderSize;
  } else {
    if (bitmap->AcceptHeaderless == 0) {
      BMP_REFUSE(bitmap, "Invalid bitmap file header. bfType = %d\n", static_cast<int>(Bitmap_ReadU16(buffer)));
    }
    // Without a file header nothing states where the pixels start, so the offset is derived from
    // the palette: an 8-bit image with biClrUsed 0 has 256 colours and its pixels start at 40 +
    // 1024 = 1064.
    InfoHeader peek = ReadInfoHeader(buffer);
    int64_t colors = 0;
    if (peek.BitCount <= 8) colors = peek.ClrUsed != 0 ? peek.ClrUsed : int64_t{1} << peek.BitCount;
    fileSize = size;
    offBits = kInfoHeaderSize + 4 * colors;
    infoStart = 0;
  }
  // Headerless images check the offset against the buffer before the header area; with a file
  // header the same check follows the one against bfSize, which may lie beyond the buffer.
  if (infoStart == 0 && offBits > size) {
    BMP_REFUSE(bitmap, "Unable to process bitmap header, bfOffset = %d, BufferSize = %d\n", AsInt(offBits), size);
  }
  // The distance of at least 40 bytes keeps the info header readable and the palette entry count
  // from going negative.
  if (offBits - infoStart < kInfoHeaderSize || offBits > fileSize) {
    BMP_REFUSE(bitmap, "Invalid bitmap file header. bfOffBits = %d, bfSize = %d\n", AsInt(offBits), AsInt(fileSize));
  }
  if (offBits > size) {
    BMP_REFUSE(bitmap, "Unable to process bitmap header, bfOffset = %d, BufferSize = %d\n", AsInt(offBits), size);
  }
  InfoHeader info = ReadInfoHeader(buffer + infoStart);
  // Only the 40-byte form is read; the longer header variants of the format are refused.
  if (info.Size != kInfoHeaderSize) BMP_REFUSE(bitmap, "Invalid bitmap info header. biSize = %d\n", AsInt(info.Size));
  if (info.Width < 0) BMP_REFUSE(bitmap, "Invalid bitmap info header. biWidth = %d\n", info.Width);
  // This value has no positive counterpart in 32 bits, so it must be turned away before the height
  // is negated below.
  if (info.Height == INT32_MIN) BMP_REFUSE(bitmap, "Invalid bitmap info header. biHeight = %d\n", info.Height);
  if (info.Planes != 1) BMP_REFUSE(bitmap, "Invalid bitmap info header. biPlanes = %d\n", AsInt(info.Planes));
  if (info.ClrImportant > info.ClrUsed) {
    BMP_REFUSE(bitmap, "Invalid bitmap info header. biClrImportant = %d, biClrUsed = %d\n", AsInt(info.ClrImportant),
               AsInt(info.ClrUsed));
  }
  Decode d{};
  d.Bitmap = bitmap;
  d.Width = info.Width;
  d.TopDown = info.Height < 0;
  d.Height = d.TopDown ? -info.Height : info.Height;
  // Has to come before the size products and the allocation, all of which depend on these limits.
  if (!Bitmap_IsWithinCeiling(d.Width, d.Height)) {
    BMP_REFUSE(bitmap, "Invalid bitmap info header. biWidth = %d, biHeight = %d\n", info.Width, info.Height);
  }
  d.BitCount = info.BitCount;
  d.Palette = buffer + infoStart + kInfoHeaderSize;
  // A part entry at the end is dropped. With a file header and pixels at 1078, (1078 - 14 - 40) /
  // 4 gives 256.
  d.PaletteEntries = (offBits - infoStart - kInfoHeaderSize) / 4;
  d.Data = buffer + offBits;
  d.DataSize = size - offBits;

  // An image without area loads successfully and empties the bitmap. This comes before the
  // compression, depth and palette checks, so those are not applied to it, and the file's
  // resolution is not used.
  if (static_cast<int64_t>(d.Width) * d.Height == 0) {
    FreePixels(bitmap);
    bitmap->Width = 0;
    bitmap->Height = 0;
    bitmap->Stride = 0;
    bitmap->XResolution = kBitmapDefaultResolution;
    bitmap->YResolution = kBitmapDefaultResolution;
    return 1;
  }

  int runLength = 0;
  if (info.Compression == kCompressionNone) {
    if (d.BitCount != 32 && d.BitCount != 24 && d.BitCount != 16 && d.BitCount != 8 && d.BitCount != 4 &&
        d.BitCount != 1) {
      BMP_REFUSE(bitmap, "Unsupported biBitCount = %d\n", AsInt(d.BitCount));
    }
  } else if ((info.Compression == kCompressionRLE8 && d.BitCount == 8) ||
             (info.Compression == kCompressionRLE4 && d.BitCount == 4)) {
    runLength = 1;
  } else {
    BMP_REFUSE(bitmap, "Unsupported biCompression = %d, biBitCount = %d\n", AsInt(info.Compression), AsInt(d.BitCount));
  }
  // Negative heights are accepted for plain images only, which is why ConvertRunLength does not
  // look at TopDown.
  if (runLength && d.TopDown) BMP_REFUSE(bitmap, "Top-bottom compressed bitmaps not allowed\n");
  if (d.BitCount <= 8) {
    // A count of 0 in the header means the full palette for the depth, so 4 bits gives 16 colours.
    d.ColorsInUse = info.ClrUsed != 0 ? info.ClrUsed : int64_t{1} << d.BitCount;
    if (!CheckPalette(d, int64_t{1} << d.BitCount)) return 0;
  }
  // The length of run-length data cannot be known beforehand, so ConvertRunLength counts the
  // remaining bytes as it reads.
  if (!runLength && !CheckPlainSize(d)) return 0;

  // From here on the new block is owned by this function. BMP_REFUSE returns at once, so using it
  // below the allocation would leak the block.
  int64_t bytes = 4 * static_cast<int64_t>(d.Width) * d.Height;
  d.Out = static_cast<uint8_t *>(Memory_Alloc(bytes, 1, CORE_SITE));
  int converted = runLength ? ConvertRunLength(d) : ConvertPlain(d);
  // The bitmap has not been touched yet, so after a failed conversion it still shows its previous
  // picture.
  if (!converted) {
    Memory_Free(d.Out, bytes, 1, CORE_SITE);
    return 0;
  }
  FreePixels(bitmap);
  bitmap->Pixels = d.Out;
  bitmap->Allocated = bytes;
  bitmap->Width = d.Width;
  bitmap->Height = d.Height;
  bitmap->Stride = 4 * d.Width;
  bitmap->XResolution = info.XPelsPerMeter;
  bitmap->YResolution = info.YPelsPerMeter;
  return 1;
}

}  // namespace

int Bitmap_Create(BitmapStruct **bitmap) {
  CORE_CHECK_POINTER(bitmap);
  BitmapStruct *made = MEMORY_NEW(BitmapStruct);
  made->ClassCheck = kBitmapTag;
  made->XResolution = kBitmapDefaultResolution;
  made->YResolution = kBitmapDefaultResolution;
  *bitmap = made;
  return 1;
}

int Bitmap_Destroy(BitmapStruct **bitmap) {
  CORE_CHECK_POINTER(bitmap);
  BitmapStruct *doomed = *bitmap;
  CORE_CHECK_HANDLE(doomed, kBitmapTag);
  FreePixels(doomed);
  // Cleared before the record is released, so it no longer carries the mark of a live bitmap.
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *bitmap = nullptr;
  return 1;
}

int Bitmap_IsWithinCeiling(int64_t width, int64_t height) {
  // The side limits are tested first, so the product is formed only for sides already known to be
  // bounded.
  return width >= 0 && height >= 0 && width <= kBitmapMaxSide && height <= kBitmapMaxSide &&
         width * height <= kBitmapMaxPixels;
}

int Bitmap_LoadBMP(BitmapStruct *bitmap, const void *buffer, int size) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  // An empty or negative size goes to CORE_FAIL as a mistake of the caller, while 1 to 53 bytes is
  // an ordinary refusal that returns 0.
  if (size < 1) CORE_FAIL("Assertion failed (BufferSize > 0)\nInvalid BufferSize (%d)\n", size);
  CORE_CHECK_POINTER(buffer);
  return ParseBMP(bitmap, static_cast<const uint8_t *>(buffer), size);
}

// A successful resize leaves a zeroed picture and never keeps the old content, even when the size
// stays the same. A size beyond the limit returns 0 with the bitmap unchanged.
int Bitmap_Resize(BitmapStruct *bitmap, int width, int height) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  if (width < 0) CORE_FAIL("Assertion failed (Width >= 0)\nInvalid Width %d\n", width);
  if (height < 0) CORE_FAIL("Assertion failed (Height >= 0)\nInvalid Height %d\n", height);
  if (width == bitmap->Width && height == bitmap->Height) return Bitmap_Clear(bitmap);
  if (!Bitmap_IsWithinCeiling(width, height)) {
    Core_Print("Bitmap size beyond the image limit (%d x %d)\n", width, height);
    return 0;
  }
  bitmap->Width = width;
  bitmap->Height = height;
  bitmap->Stride = 4 * width;
  // The old block is kept for a later resize, so Pixels can be non-null while the picture has no
  // area.
  if (width == 0 || height == 0) return 1;
  int64_t bytes = static_cast<int64_t>(bitmap->Stride) * height;
  // A block that is large enough is reused: going from 100 x 100 to 50 x 50 needs 10000 bytes and
  // keeps the 40000. When it must grow, the old block is freed first, so the two never exist
  // together.
  if (bytes > bitmap->Allocated) {
    FreePixels(bitmap);
    bitmap->Pixels = static_cast<uint8_t *>(Memory_Alloc(bytes, 1, CORE_SITE));
    bitmap->Allocated = bytes;
    return 1;  // Memory_Alloc zeroes the block
  }
  memset(bitmap->Pixels, 0, static_cast<size_t>(bytes));
  return 1;
}

// The bytes the picture covers (a resize down leaves the block larger than the picture).
static int64_t PictureBytes(const BitmapStruct *bitmap) {
  // Returning 0 here lets the callers' loops and clears skip a bitmap without a block.
  if (bitmap->Pixels == nullptr) return 0;
  return static_cast<int64_t>(bitmap->Stride) * bitmap->Height;
}

int Bitmap_Clear(BitmapStruct *bitmap) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  int64_t bytes = PictureBytes(bitmap);
  if (bytes > 0) memset(bitmap->Pixels, 0, static_cast<size_t>(bytes));
  return 1;
}

// Stores the values as given, without premultiplying; each is cut to its low 8 bits, so 256
// becomes 0.
int Bitmap_Fill(BitmapStruct *bitmap, int red, int green, int blue, int alpha) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  int64_t bytes = PictureBytes(bitmap);
  uint8_t *at = bitmap->Pixels;
  for (int64_t k = 0; k < bytes; k += 4, at += 4) {
    at[kBitmapBlue] = static_cast<uint8_t>(blue);
    at[kBitmapGreen] = static_cast<uint8_t>(green);
    at[kBitmapRed] = static_cast<uint8_t>(red);
    at[kBitmapAlpha] = static_cast<uint8_t>(alpha);
  }
  return 1;
}

// Must run once per picture: the bitmap does not record that it was done, and a second call would
// scale the colours by alpha again.
int Bitmap_Premultiply(BitmapStruct *bitmap) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  int64_t bytes = PictureBytes(bitmap);
  uint8_t *at = bitmap->Pixels;
  for (int64_t k = 0; k < bytes; k += 4, at += 4) {
    uint32_t alpha = at[kBitmapAlpha];
    at[kBitmapBlue] = static_cast<uint8_t>(Bitmap_Mul(at[kBitmapBlue], alpha));
    at[kBitmapGreen] = static_cast<uint8_t>(Bitmap_Mul(at[kBitmapGreen], alpha));
    at[kBitmapRed] = static_cast<uint8_t>(Bitmap_Mul(at[kBitmapRed], alpha));
  }
  return 1;
}

// Outputs may be null when not wanted. The pixel pointer refers to the bitmap's own block and goes
// stale when a load or a growing resize replaces that block.
int Bitmap_GetInfo(BitmapStruct *bitmap, int *width, int *height, int *stride, uint8_t **pixels) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  if (width) *width = bitmap->Width;
  if (height) *height = bitmap->Height;
  if (stride) *stride = bitmap->Stride;
  if (pixels) *pixels = bitmap->Pixels;
  return 1;
}

int Bitmap_GetSize(BitmapStruct *bitmap, int *width, int *height) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  if (width) *width = bitmap->Width;
  if (height) *height = bitmap->Height;
  return 1;
}

int Bitmap_GetStride(BitmapStruct *bitmap, int *stride) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  CORE_CHECK_POINTER(stride);
  *stride = bitmap->Stride;
  return 1;
}

int Bitmap_GetPixels(BitmapStruct *bitmap, uint8_t **pixels) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  CORE_CHECK_POINTER(pixels);
  *pixels = bitmap->Pixels;
  // Tells whether a block exists, not whether the picture has area; after a resize to zero it can
  // still be 1.
  return bitmap->Pixels != nullptr;
}

int Bitmap_GetPixelAddress(BitmapStruct *bitmap, int x, int y, uint8_t **address) {
  CORE_CHECK_HANDLE(bitmap, kBitmapTag);
  CORE_CHECK_POINTER(address);
  *address = nullptr;
  // Here y counts from the top while rows are stored from the bottom: with height 10, y = 0 is
  // stored row 9. To step down one line, callers subtract the stride.
  if (bitmap->Pixels == nullptr || x < 0 || y < 0 || x >= bitmap->Width || y >= bitmap->Height) return 0;
  *address = bitmap->Pixels + static_cast<int64_t>(bitmap->Height - 1 - y) * bitmap->Stride + 4 * static_cast<int64_t>(x);
  return 1;
}

// Rounds the row's bits up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) /
// 32 = 4 words, so 16 bytes.
int64_t Bitmap_ScanlineSize(int bitsPerPixel, int64_t width) { return (width * bitsPerPixel + 31) / 32 * 4; }
