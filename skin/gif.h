// GIF reader: decodes a whole GIF87a/GIF89a file held in memory into its members (images,
// comments, plain-text and application blocks, in file order) and composes an image member,
// with every image member before it, into a 32-bit bitmap of the logical screen's size.
#pragma once
#include <cstdint>

#include "runtime/linked.h"

struct BitmapStruct;
struct GIFStruct;

constexpr int GIF_TYPEIMAGE = 1;
constexpr int GIF_TYPECOMMENT = 2;
constexpr int GIF_TYPETEXT = 3;
constexpr int GIF_TYPEAPPLICATION = 4;

constexpr int kGifColorTableEntries = 256;

struct GIFMemberStruct {
  const char *ClassCheck;
  int32_t Type;
  GIFStruct *Owner;
  GIFMemberStruct *Next;
  GIFMemberStruct *Previous;
  uint8_t *Data;  // owned; images: Width x Height colour indices, rows from the top
  int32_t DataSize;
  // image and plain text
  uint16_t Left, Top, Width, Height;
  int32_t Interlaced;
  int32_t LocalColorTableSize;  // 0 when absent
  uint8_t LocalColorTable[kGifColorTableEntries * 3];
  // plain text grid
  uint8_t CellWidth, CellHeight, ForegroundIndex, BackgroundIndex;
  // graphic control (image and plain text)
  int32_t TransparentIndex;  // -1 when none
  uint16_t Delay;            // hundredths of a second
  uint8_t Disposal;
  // application
  uint8_t Identifier[8];
  uint8_t Authentication[3];
};

struct GIFStruct {
  const char *ClassCheck;
  uint16_t ScreenWidth, ScreenHeight;
  int32_t GlobalColorTableSize;  // 0 when absent
  uint8_t GlobalColorTable[kGifColorTableEntries * 3];
  uint8_t BackgroundColorIndex;
  LinkedListStruct Members;  // of GIFMemberStruct
};

int GIF_Create(GIFStruct **gif);
int GIF_Destroy(GIFStruct **gif);
// 1 when the whole file parsed; the GIF is emptied first and again on failure (one log line).
int GIF_Decode(GIFStruct *gif, const uint8_t *data, int length);
// 0 when there is no member.
int GIF_GetFirstMember(GIFStruct *gif, GIFMemberStruct **member);
// The member's successor (the first member when member is null); 0 at the end.
int GIF_GetNextMember(GIFStruct *gif, GIFMemberStruct *member, GIFMemberStruct **next);
int GIF_GetMemberType(GIFStruct *gif, GIFMemberStruct *member, int *type);
// Image and plain-text members only (fatal for others).
int GIF_GetMemberDelay(GIFStruct *gif, GIFMemberStruct *member, int *hundredths);
int GIF_GetScreenSize(GIFStruct *gif, int *width, int *height);
// Composes the image members up to and including member on the background; straight colour,
// alpha 0 or 255. 0 on bad colour data (one log line), the bitmap then unfinished.
int GIF_RenderImage(GIFStruct *gif, GIFMemberStruct *member, BitmapStruct *bitmap);
