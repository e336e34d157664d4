// Masked images. A load always starts by dropping the old bitmap, so a failed reload leaves
// none; an image and a mask of different sizes load as nothing rather than unmasked.
#include "skin/maskedimage.h"

#include "runtime/str.h"
#include "skin/bitmap.h"
#include "skin/ffscntnr.h"
#include "skin/gif.h"
#include "skin/jpeg.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Turns an image file and an optional mask file into one bitmap whose alpha carries the mask. A
// load runs from MaskedImage_Load through DecodeFile, which fetches the bytes from the container,
// and DecodeBytes, which picks a decoder by the name's ending; the pixel passes then work in place
// on the decoded picture. Names are set beforehand and merely stored; the container is read during
// the load. The image object owns the finished bitmap and hands out plain pointers to it, which
// the next load or the destruction makes stale.
const char kMaskedImageTag[] = "MaskedImageStruct";

namespace {

// Files the decoders take: their lengths are ints.
constexpr uint32_t kLargestImageFile = 0x7FFFFFFF;

// Plain average, rounded down: blue 255, green 128 and red 0 give 383 / 3 = 127.
uint32_t Gray(const uint8_t *p) { return (p[kBitmapBlue] + p[kBitmapGreen] + p[kBitmapRed]) / 3u; }

int DecodeGIF(BitmapStruct *bitmap, const char *name, const uint8_t *data, int size) {
  GIFStruct *gif = nullptr;
  GIF_Create(&gif);
  int done = 0;
  GIFMemberStruct *member = nullptr;
  if (!GIF_Decode(gif, data, size)) {
    Core_Print("Failed to decode gif [%s]:%d\n", name, size);
  } else if (!GIF_GetFirstMember(gif, &member)) {
    Core_Print("Unable to get first GIF member\n");
  } else {
    // The first image member, past comments and extensions; none fails the load.
    while (member != nullptr) {
      int type = 0;
      GIF_GetMemberType(gif, member, &type);
      if (type == GIF_TYPEIMAGE) {
        // The search ends at this member even when rendering fails; the result of the render is
        // then the result of the decoding.
        done = GIF_RenderImage(gif, member, bitmap);
        break;
      }
      if (!GIF_GetNextMember(gif, member, &member)) member = nullptr;
    }
  }
  GIF_Destroy(&gif);
  return done;
}

int DecodeJPEG(BitmapStruct *bitmap, const char *name, const uint8_t *data, int size) {
  JPEGStruct *jpeg = nullptr;
  JPEG_Create(&jpeg);
  // ApplyMask pairs pixels by their position in memory, so image and mask must store their rows in
  // the same order whatever formats they came from.
  JPEG_SetBottomUp(jpeg, 1);
  int done = 0;
  if (!JPEG_Decode(jpeg, data, size)) {
    Core_Print("Failed to decode jpg [%s]:%d\n", name, size);
  } else {
    done = JPEG_ToBitmap(jpeg, bitmap);
  }
  JPEG_Destroy(&jpeg);
  return done;
}

// The ending alone decides, in upper or lower case, not the content: a name ending in ".jpeg" is
// refused as unknown.
int DecodeBytes(BitmapStruct *bitmap, const char *name, const uint8_t *data, int size) {
  if (String_EndsWithNoCase(name, ".jpg")) return DecodeJPEG(bitmap, name, data, size);
  if (String_EndsWithNoCase(name, ".gif")) return DecodeGIF(bitmap, name, data, size);
  if (String_EndsWithNoCase(name, ".bmp")) {
    if (Bitmap_LoadBMP(bitmap, data, size)) return 1;
    Core_Print("Failed to decode bitmap [%s]:%d\n", name, size);
    return 0;
  }
  Core_Print("Unknown graphic file format [%s]\n", name);
  return 0;
}

// a = div255(div255(gray(m) x m.alpha) x a) for each image pixel a and mask pixel m.
void ApplyMask(BitmapStruct *image, BitmapStruct *mask) {
  // Widened before multiplying, so that the product of two ints cannot overflow.
  int64_t count = int64_t{image->Width} * image->Height;
  uint8_t *p = image->Pixels;
  const uint8_t *m = mask->Pixels;
  for (int64_t k = 0; k < count; k++, p += 4, m += 4) {
    // A mask pixel of gray 128 and alpha 255 weighs 128; an image alpha of 200 then becomes 200 x
    // 128 / 255 = 100. The colours stay as they are.
    uint32_t weight = Bitmap_Mul(Gray(m), m[kBitmapAlpha]);
    p[kBitmapAlpha] = static_cast<uint8_t>(Bitmap_Mul(weight, p[kBitmapAlpha]));
  }
}

// Black pixels become fully transparent, white ones keep their alpha.
void AlphaByGray(BitmapStruct *image) {
  int64_t count = int64_t{image->Width} * image->Height;
  uint8_t *p = image->Pixels;
  for (int64_t k = 0; k < count; k++, p += 4) p[kBitmapAlpha] = static_cast<uint8_t>(Bitmap_Mul(Gray(p), p[kBitmapAlpha]));
}

// One image file from the container decoded by its ending into a new bitmap: 1, or 0 with
// null and log lines.
int DecodeFile(FFSStruct *container, const char *name, BitmapStruct **bitmap) {
  *bitmap = nullptr;
  BitmapStruct *made = nullptr;
  Bitmap_Create(&made);
  uint32_t size = 0;
  int done = 0;
  if (!FFS_GetFileSize(container, name, &size)) {
    Core_Print("Unable to get size [%s]\n", name);
  } else if (size == 0 || size > kLargestImageFile) {
    Core_Print("Unable to load [%s]\n", name);  // no decoder takes an empty or a 2 GB file
  } else {
    auto *data = static_cast<uint8_t *>(Memory_Alloc(size, 1, CORE_SITE));
    if (!FFS_LoadFile(container, name, data, size)) {
      Core_Print("Unable to load [%s]\n", name);
    } else {
      // The size test above keeps this cast from turning negative.
      done = DecodeBytes(made, name, data, static_cast<int>(size));
    }
    Memory_Free(data, size, 1, CORE_SITE);
  }
  // The failures above meet here, so the half-made bitmap is destroyed in one place.
  if (!done) {
    Core_Print("Failed to load (%s)\n", name);
    Bitmap_Destroy(&made);
    return 0;
  }
  *bitmap = made;
  return 1;
}

}  // namespace

int MaskedImage_Create(MaskedImageStruct **image) {
  CORE_CHECK_POINTER(image);
  MaskedImageStruct *made = MEMORY_NEW(MaskedImageStruct);
  made->ClassCheck = kMaskedImageTag;
  ManagedString_Create(CORE_SITE, &made->ImageName);
  ManagedString_Create(CORE_SITE, &made->MaskName);
  *image = made;
  return 1;
}

int MaskedImage_Destroy(MaskedImageStruct **image) {
  CORE_CHECK_POINTER(image);
  MaskedImageStruct *doomed = *image;
  CORE_CHECK_HANDLE(doomed, kMaskedImageTag);
  ManagedString_Free(CORE_SITE, &doomed->ImageName);
  ManagedString_Free(CORE_SITE, &doomed->MaskName);
  if (doomed->Bitmap != nullptr) Bitmap_Destroy(&doomed->Bitmap);
  doomed->ClassCheck = nullptr;
  MEMORY_DELETE(doomed);
  *image = nullptr;
  return 1;
}

int MaskedImage_GetImageName(MaskedImageStruct *image, PropertyStruct *property) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  return Property_SetString(property, image->ImageName);
}

int MaskedImage_GetMaskName(MaskedImageStruct *image, PropertyStruct *property) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  return Property_SetString(property, image->MaskName);
}

// The pointer fetched belongs to the property; ManagedString_Set copies the text, so the property
// may change or go afterwards.
int MaskedImage_SetImageName(MaskedImageStruct *image, PropertyStruct *property) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  const char *name = nullptr;
  Property_GetStringPointer(property, &name);
  return ManagedString_Set(CORE_SITE, &image->ImageName, name);
}

int MaskedImage_SetMaskName(MaskedImageStruct *image, PropertyStruct *property) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  const char *name = nullptr;
  Property_GetStringPointer(property, &name);
  return ManagedString_Set(CORE_SITE, &image->MaskName, name);
}

int MaskedImage_GetBitmap(MaskedImageStruct *image, BitmapStruct **bitmap) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  CORE_CHECK_POINTER(bitmap);
  *bitmap = image->Bitmap;
  return 1;
}

int MaskedImage_Load(MaskedImageStruct *image, FFSStruct *container, uint32_t flags, BitmapStruct **bitmap) {
  CORE_CHECK_HANDLE(image, kMaskedImageTag);
  CORE_CHECK_POINTER(bitmap);
  *bitmap = nullptr;
  if (image->Bitmap != nullptr) Bitmap_Destroy(&image->Bitmap);
  // With no image name the load gives nothing and logs nothing, yet the old bitmap is already
  // gone, so clearing the name and loading unloads the image.
  if (image->ImageName[0] == 0) return 0;
  BitmapStruct *picture = nullptr;
  if (!DecodeFile(container, image->ImageName, &picture)) return 0;
  if (!(flags & kMaskedImageIgnoreMask) && image->MaskName[0] != 0) {
    BitmapStruct *mask = nullptr;
    if (!DecodeFile(container, image->MaskName, &mask)) {
      Bitmap_Destroy(&picture);
      return 0;
    }
    // ApplyMask steps through both by the picture's pixel count, so a smaller mask would be read
    // past its end.
    if (mask->Width != picture->Width || mask->Height != picture->Height) {
      Core_Print("Mask [%s] is %d x %d, image [%s] is %d x %d\n", image->MaskName, mask->Width, mask->Height,
                 image->ImageName, picture->Width, picture->Height);
      Bitmap_Destroy(&mask);
      Bitmap_Destroy(&picture);
      return 0;
    }
    ApplyMask(picture, mask);
    Bitmap_Destroy(&mask);
  }
  // The order matters: the gray is taken from the colours as decoded, and premultiplying comes
  // last because it needs the final alpha. Done earlier, it would darken the colours that Gray
  // reads.
  if (flags & kMaskedImageAlphaByGray) AlphaByGray(picture);
  if (flags & kMaskedImagePremultiply) Bitmap_Premultiply(picture);
  image->Bitmap = picture;
  *bitmap = picture;
  return 1;
}
