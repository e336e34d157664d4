// Icon files. Every entry is checked whole before it is read: the directory against the file,
// the entry's bytes against the file, and its header, palette, colour rows and mask rows against
// the entry's bytes; the header's own bit count sizes the buffers. A broken entry ends the load
// with a log line, never a fatal report.
#include "skin/icon.h"

#include <cstring>

#include "skin/bitmap.h"

// Turns the entries of an icon file into 32-bit bitmaps in two stages. Icon_Load first links one
// entry per directory record to the loader's list, then copies each image into the shared work
// buffer, where ReadEntry checks it and unpacks it into the entry's own colour and mask buffer.
// The Get functions walk that list, and Icon_CreateHandle merges an entry's colour and mask into a
// new bitmap. An entry without pixels can still be listed, but yields no bitmap.
const char kIconLoaderTag[] = "icon.c";

namespace {

constexpr int kDirectoryHeaderSize = 6;
constexpr int kDirectoryEntrySize = 16;
constexpr int kInfoHeaderSize = 40;
constexpr int kIconType = 1;

// Keeps the low 32 bits so that a 64-bit value matches the %d of the log lines; 4294967295 prints
// as -1.
int AsInt(int64_t value) { return static_cast<int>(static_cast<uint32_t>(value)); }

// Returns 0, like Corrupt, so that a caller can log and fail in one return statement.
int PastBoundary(int64_t end, int64_t limit) {
  Core_Print("Icon member past boundary (%d > %d)\n", AsInt(end), AsInt(limit));
  return 0;
}

int Corrupt(int64_t found, int64_t expected) {
  Core_Print("File bitmap field appears corrupt [%d != %d]\n", AsInt(found), AsInt(expected));
  return 0;
}

// Depths up to 8 keep one palette index per pixel; 24 and 32 bits keep 3 and 4 bytes.
int BytesPerPixel(int bits) { return bits <= 8 ? 1 : bits / 8; }

// Mask points into the Colour block, so one free releases both, and BufferBytes must still be the
// size that was allocated.
void FreeEntry(IconEntryStruct *entry) {
  if (entry->Colour != nullptr) Memory_Free(entry->Colour, entry->BufferBytes, 1, CORE_SITE);
  MEMORY_DELETE(entry);
}

// Unpacks one stored row of depth bits into one byte per pixel (1 to 8 bits, most significant
// first) or copies 3 or 4 bytes per pixel.
void ReadRow(const uint8_t *in, int bits, int width, uint8_t *out) {
  if (bits >= 24) {
    memcpy(out, in, static_cast<size_t>(width) * (bits / 8));
    return;
  }
  uint32_t mask = (1u << bits) - 1;
  for (int x = 0; x < width; x++) {
    // At 1, 2, 4 or 8 bits a pixel lies within one byte. With 4 bits and x = 3, bit is 12, so byte
    // 1 is shifted by 8 - 4 - 4 = 0 and its low half is taken.
    int bit = x * bits;
    out[x] = static_cast<uint8_t>((in[bit / 8] >> (8 - bits - bit % 8)) & mask);
  }
}

// Reads the image of one entry from the work buffer (its ImageBytes bytes).
int ReadEntry(IconEntryStruct *entry, const uint8_t *image) {
  // The entry is changed only after every check has passed, so a refused one keeps its directory
  // values.
  int64_t size = entry->ImageBytes;
  if (size < kInfoHeaderSize) return PastBoundary(kInfoHeaderSize, size);
  uint32_t headerSize = Bitmap_ReadU32(image);
  if (headerSize != kInfoHeaderSize) return Corrupt(headerSize, kInfoHeaderSize);  // PNG entries too
  int64_t width = static_cast<int32_t>(Bitmap_ReadU32(image + 4));
  int64_t height = static_cast<int32_t>(Bitmap_ReadU32(image + 8));
  uint32_t bits = Bitmap_ReadU16(image + 14);
  uint32_t clrUsed = Bitmap_ReadU32(image + 32);
  if (width != entry->Width) return Corrupt(width, entry->Width);
  // The header's height counts the colour rows and the mask rows together, so a 16-row icon must
  // say 32. Read as signed, a negative height fails here too.
  if (height != 2 * int64_t{entry->Height}) return Corrupt(height, 2 * int64_t{entry->Height});
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return Corrupt(bits, entry->BitCount);
  int64_t paletteSize = 0;
  if (bits <= 8) {
    // A count of 0 means a full palette: 16 colours at 4 bits, where 17 would be refused. Above 8
    // bits the palette size stays 0 and the rows follow the header directly.
    paletteSize = clrUsed != 0 ? clrUsed : int64_t{1} << bits;
    if (paletteSize > (int64_t{1} << bits)) return Corrupt(paletteSize, int64_t{1} << bits);
  }
  int w = entry->Width, h = entry->Height;
  // Rows are padded to whole 4-byte units: 17 pixels at 4 bits are 68 bits, stored in 12 bytes,
  // and their mask row takes 4.
  int64_t colourRow = (int64_t{w} * bits + 31) / 32 * 4;
  int64_t maskRow = (int64_t{w} + 31) / 32 * 4;
  // A 16 x 16 entry at 4 bits with a full palette needs 40 + 64 + 128 + 64 = 296 bytes.
  int64_t needed = kInfoHeaderSize + 4 * paletteSize + h * colourRow + h * maskRow;
  if (needed > size) return PastBoundary(needed, size);

  // Replaces the directory's bit count, because Icon_CreateHandle derives the pixel step from this
  // field and it must match the buffer's layout.
  entry->BitCount = static_cast<uint8_t>(bits);
  entry->PaletteSize = static_cast<int32_t>(paletteSize);
  const uint8_t *palette = image + kInfoHeaderSize;
  for (int64_t k = 0; k < paletteSize; k++) {
    // Palette colours are stored blue, green, red and an unused byte; they are kept red first.
    entry->Palette[k][0] = palette[4 * k + 2];
    entry->Palette[k][1] = palette[4 * k + 1];
    entry->Palette[k][2] = palette[4 * k];
  }
  int64_t colourBytes = int64_t{w} * h * BytesPerPixel(bits);
  // One block holds the colours and then one mask byte per pixel: 16 x 16 at 32 bits takes 1024 +
  // 256 = 1280 bytes.
  entry->BufferBytes = colourBytes + int64_t{w} * h;
  entry->Colour = static_cast<uint8_t *>(Memory_Alloc(entry->BufferBytes, 1, CORE_SITE));
  entry->Mask = entry->Colour + colourBytes;
  const uint8_t *rows = palette + 4 * paletteSize;
  const uint8_t *maskRows = rows + h * colourRow;
  for (int y = 0; y < h; y++) {  // stored from the bottom, kept from the top
    int stored = h - 1 - y;
    ReadRow(rows + stored * colourRow, static_cast<int>(bits), w, entry->Colour + int64_t{y} * w * BytesPerPixel(bits));
    ReadRow(maskRows + stored * maskRow, 1, w, entry->Mask + int64_t{y} * w);
  }
  return 1;
}

}  // namespace

int Icon_Create(IconLoaderStruct **loader) {
  CORE_CHECK_POINTER(loader);
  IconLoaderStruct *made = MEMORY_NEW(IconLoaderStruct);
  made->ClassCheck = kIconLoaderTag;
  made->WorkBufferSize = kIconWorkBufferSize;
  made->WorkBuffer = static_cast<uint8_t *>(Memory_Alloc(kIconWorkBufferSize, 1, CORE_SITE));
  *loader = made;
  return 1;
}

int Icon_Destroy(IconLoaderStruct **loader) {
  CORE_CHECK_POINTER(loader);
  IconLoaderStruct *doomed = *loader;
  CORE_CHECK_HANDLE(doomed, kIconLoaderTag);
  for (IconEntryStruct *entry = doomed->First; entry != nullptr;) {
    // Read before FreeEntry releases the entry that holds the link.
    IconEntryStruct *next = entry->Next;
    FreeEntry(entry);
    entry = next;
  }
  Memory_Free(doomed->WorkBuffer, doomed->WorkBufferSize, 1, CORE_SITE);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *loader = nullptr;
  return 1;
}

// Entries are added to those of earlier loads. After a failure the new entries stay in the list,
// including those whose images were not read.
int Icon_Load(IconLoaderStruct *loader, const void *data, int length) {
  CORE_CHECK_HANDLE(loader, kIconLoaderTag);
  CORE_CHECK_POINTER(data);
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (length < kDirectoryHeaderSize) return PastBoundary(kDirectoryHeaderSize, length);
  uint32_t type = Bitmap_ReadU16(bytes + 2);
  if (type != kIconType) {
    Core_Print("File does not appear to be an icon file [%d != 1]\n", static_cast<int>(type));
    return 0;
  }
  int count = static_cast<int>(Bitmap_ReadU16(bytes + 4));
  int64_t directoryEnd = kDirectoryHeaderSize + int64_t{kDirectoryEntrySize} * count;
  if (directoryEnd > length) return PastBoundary(directoryEnd, length);

  // Finds the link to write next, which is First itself while the list is empty.
  IconEntryStruct **tail = &loader->First;
  while (*tail != nullptr) tail = &(*tail)->Next;
  // The second pass starts here, since the offsets of entries from earlier loads do not belong to
  // this file.
  IconEntryStruct *firstNew = nullptr;
  for (int k = 0; k < count; k++) {
    const uint8_t *at = bytes + kDirectoryHeaderSize + kDirectoryEntrySize * k;
    IconEntryStruct *entry = MEMORY_NEW(IconEntryStruct);
    entry->Width = at[0];
    entry->Height = at[1];
    entry->BitCount = static_cast<uint8_t>(Bitmap_ReadU16(at + 6));
    entry->ImageBytes = Bitmap_ReadU32(at + 8);
    entry->ImageOffset = Bitmap_ReadU32(at + 12);
    *tail = entry;
    tail = &entry->Next;
    if (firstNew == nullptr) firstNew = entry;
  }
  for (IconEntryStruct *entry = firstNew; entry != nullptr; entry = entry->Next) {
    // An entry with a zero side stays in the list without pixels and does not stop the load.
    if (entry->Width == 0 || entry->Height == 0) continue;
    if (entry->ImageOffset >= static_cast<uint32_t>(length)) return PastBoundary(entry->ImageOffset, length);
    // Added in 64 bits, so that a large offset and size cannot wrap round to an end inside the
    // file.
    int64_t end = int64_t{entry->ImageOffset} + entry->ImageBytes;
    if (end > length) return PastBoundary(end, length);
    // The buffer grows to the largest image met and is not shrunk. Its old contents are not
    // needed, so it is freed first, with the old size. The new size fits 32 bits because the image
    // lies within length.
    if (static_cast<int64_t>(entry->ImageBytes) > loader->WorkBufferSize) {
      Memory_Free(loader->WorkBuffer, loader->WorkBufferSize, 1, CORE_SITE);
      loader->WorkBufferSize = static_cast<int32_t>(entry->ImageBytes);
      loader->WorkBuffer = static_cast<uint8_t *>(Memory_Alloc(loader->WorkBufferSize, 1, CORE_SITE));
    }
    memcpy(loader->WorkBuffer, bytes + entry->ImageOffset, entry->ImageBytes);
    if (!ReadEntry(entry, loader->WorkBuffer)) return 0;
  }
  return 1;
}

int Icon_GetFirstEntry(IconLoaderStruct *loader, IconEntryStruct **entry) {
  CORE_CHECK_HANDLE(loader, kIconLoaderTag);
  CORE_CHECK_POINTER(entry);
  *entry = loader->First;
  return *entry != nullptr;
}

// Moves the caller's pointer on. At the end it becomes null and the result is 0, so a loop must
// stop there: the next call needs a non-null entry.
int Icon_GetNextEntry(IconLoaderStruct *loader, IconEntryStruct **entry) {
  CORE_CHECK_HANDLE(loader, kIconLoaderTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(*entry);
  *entry = (*entry)->Next;
  return *entry != nullptr;
}

// The bit count is the image header's once the image has been read, and the directory's low byte
// until then.
int Icon_GetEntrySize(IconLoaderStruct *loader, IconEntryStruct *entry, int *width, int *height, int *bitCount) {
  CORE_CHECK_HANDLE(loader, kIconLoaderTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(width);
  CORE_CHECK_POINTER(height);
  CORE_CHECK_POINTER(bitCount);
  *width = entry->Width;
  *height = entry->Height;
  *bitCount = entry->BitCount;
  return 1;
}

// Makes a new bitmap on each call and copies the pixels into it, so it does not point into the
// entry. Without pixels the result is 0 and icon is null.
int Icon_CreateHandle(IconLoaderStruct *loader, IconEntryStruct *entry, BitmapStruct **icon) {
  CORE_CHECK_HANDLE(loader, kIconLoaderTag);
  CORE_CHECK_POINTER(entry);
  CORE_CHECK_POINTER(icon);
  *icon = nullptr;
  if (entry->Colour == nullptr) return 0;
  int w = entry->Width, h = entry->Height;
  int step = BytesPerPixel(entry->BitCount);
  BitmapStruct *made = nullptr;
  Bitmap_Create(&made);
  Bitmap_Resize(made, w, h);
  for (int y = 0; y < h; y++) {
    uint8_t *out = nullptr;
    Bitmap_GetPixelAddress(made, 0, y, &out);
    const uint8_t *colour = entry->Colour + int64_t{y} * w * step;
    const uint8_t *mask = entry->Mask + int64_t{y} * w;
    for (int x = 0; x < w; x++, out += 4, colour += step) {
      // The loop header still advances out and colour after this continue, so the three rows stay
      // in step.
      if (mask[x] != 0) continue;  // transparent black, as Resize left it
      if (step == 1) {
        const uint8_t *rgb = entry->Palette[*colour];
        out[kBitmapRed] = rgb[0];
        out[kBitmapGreen] = rgb[1];
        out[kBitmapBlue] = rgb[2];
      } else {
        // Direct colours are stored blue first. The fourth byte of a 32-bit pixel is ignored: the
        // mask alone decides between alpha 0 and 255.
        out[kBitmapBlue] = colour[0];
        out[kBitmapGreen] = colour[1];
        out[kBitmapRed] = colour[2];
      }
      out[kBitmapAlpha] = 255;
    }
  }
  *icon = made;
  return 1;
}
