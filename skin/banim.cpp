// The "Animation" control type. Every load starts at frame 0 with the frame clock at now, and an
// advance first drops whole cycles of the elapsed time, so a long pause or a shorter new GIF
// never steps frame by frame through the past or indexes past the frames.
#include "skin/banim.h"

#include <cmath>

#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/gif.h"
#include "skin/mstring.h"
#include "skin/property.h"

// Plays a GIF as a list of ready-made bitmaps. Setting the file name drops the old frames, decodes
// the file and renders each image into its own bitmap, so painting just picks one. Timer and paint
// messages both move the animation on, by comparing the clock with the time the current frame
// began. Frames, FrameCount and the screen size are filled and cleared together, and a FrameCount
// of 0 stands for having nothing to show.
static const char kAnimationTag[] = "AnimationStruct";
// Used for a delay below 1. It keeps each frame's time above zero, and with it the cycle length
// that Advance divides by.
constexpr double kShortestFrame = 0.01;

static AnimationStruct *StateOf(void *context) {
  auto *animation = static_cast<AnimationStruct *>(context);
  CORE_CHECK_HANDLE(animation, kAnimationTag);
  return animation;
}

// Also clears up after a build that stopped part way. FrameCount is then the allocated count, so
// the loop visits entries that were never rendered and depends on their Bitmap being null.
static void ClearFrames(AnimationStruct *animation) {
  for (int32_t i = 0; i < animation->FrameCount; i++) {
    if (animation->Frames[i].Bitmap != nullptr) Bitmap_Destroy(&animation->Frames[i].Bitmap);
  }
  if (animation->Frames != nullptr) {
    // The size is worked out from FrameCount, so the count may be reset only after this call.
    Memory_Free(animation->Frames, static_cast<int64_t>(animation->FrameCount) * sizeof(AnimationFrameStruct), 1,
                CORE_SITE);
  }
  animation->Frames = nullptr;
  animation->FrameCount = 0;
  animation->ScreenWidth = 0;
  animation->ScreenHeight = 0;
}

// Counts the images first so that BuildFrames can allocate the array in one piece; members of
// other types are skipped.
static int CountImages(GIFStruct *gif) {
  GIFMemberStruct *member = nullptr;
  if (!GIF_GetFirstMember(gif, &member) || member == nullptr) {
    Core_Print("Unable to get first GIF member\n");
    return 0;
  }
  int count = 0;
  while (member != nullptr) {
    int type = 0;
    GIF_GetMemberType(gif, member, &type);
    if (type == GIF_TYPEIMAGE) count++;
    // Starts as null so that the walk ends if no next member is stored.
    GIFMemberStruct *next = nullptr;
    GIF_GetNextMember(gif, member, &next);
    member = next;
  }
  return count;
}

static int BuildFrames(AnimationStruct *animation, GIFStruct *gif) {
  int count = CountImages(gif);
  if (count == 0) return 0;
  int width = 0, height = 0;
  GIF_GetScreenSize(gif, &width, &height);
  // The cast makes the product 64 bits wide. At 640 x 480, 218 frames make 66969600 pixels and
  // load, while 219 make 67276800 and are refused.
  if (static_cast<int64_t>(count) * width * height > kAnimationMaxPixels) {
    Core_Print("Animation too large (%d frames of %d x %d)\n", count, width, height);
    return 0;
  }
  animation->Frames = static_cast<AnimationFrameStruct *>(
      Memory_Alloc(static_cast<int64_t>(count) * sizeof(AnimationFrameStruct), 1, CORE_SITE));
  // Set before rendering starts, so that ClearFrames can release the array if an image fails.
  animation->FrameCount = count;
  GIFMemberStruct *member = nullptr;
  GIF_GetFirstMember(gif, &member);
  int n = 0;
  // The bound on n keeps this second walk inside the array sized by the first.
  for (; member != nullptr && n < count;) {
    int type = 0;
    GIF_GetMemberType(gif, member, &type);
    if (type == GIF_TYPEIMAGE) {
      AnimationFrameStruct &frame = animation->Frames[n++];
      Bitmap_Create(&frame.Bitmap);
      if (!GIF_RenderImage(gif, member, frame.Bitmap)) return 0;
      Bitmap_Premultiply(frame.Bitmap);
      int delay = 0;
      GIF_GetMemberDelay(gif, member, &delay);
      // Delays come in hundredths of a second: 7 gives 0.07 s, and 0 gives the shortest frame.
      frame.Time = delay >= 1 ? delay / 100.0 : kShortestFrame;
    }
    GIFMemberStruct *next = nullptr;
    GIF_GetNextMember(gif, member, &next);
    member = next;
  }
  // Set after the last frame is rendered, so a failed build never leaves a size behind.
  animation->ScreenWidth = width;
  animation->ScreenHeight = height;
  return 1;
}

static void LoadGif(AnimationStruct *animation) {
  // The old frames go before the new file is read, so an empty name or a failed load leaves the
  // control without an image.
  ClearFrames(animation);
  animation->CurrentFrame = 0;
  animation->FrameClock = Time_GetSeconds();
  if (animation->GifFile[0] == 0) return;
  uint8_t *data = nullptr;
  uint32_t size = 0;
  if (!ControlType_LoadFile(animation->Control, animation->GifFile, &data, &size, CORE_SITE)) return;
  GIFStruct *gif = nullptr;
  GIF_Create(&gif);
  int decoded = GIF_Decode(gif, data, static_cast<int>(size));
  // The file's bytes are released before BuildFrames, which renders from gif alone.
  ControlType_FreeFile(&data, size);
  if (!decoded) {
    Core_Print("Failed to decode gif [%s]:%d\n", animation->GifFile, static_cast<int32_t>(size));
  } else if (!BuildFrames(animation, gif)) {
    ClearFrames(animation);
  }
  GIF_Destroy(&gif);
}

// 1 when the current frame changed.
static int Advance(AnimationStruct *animation) {
  if (animation->FrameCount == 0) return 0;
  double cycle = 0;
  for (int32_t i = 0; i < animation->FrameCount; i++) cycle += animation->Frames[i].Time;
  double now = Time_GetSeconds();
  // FrameClock is the time at which the current frame began, so this is how long it has been up.
  double e = now - animation->FrameClock;
  // The clock has gone backwards; the current frame starts its time again.
  if (e < 0) {
    animation->FrameClock = now;
    return 0;
  }
  // Whole cycles end on the frame they began with, so CurrentFrame can stay. Frames of 0.1, 0.2
  // and 0.3 s, at frame 0 after 1.45 s: two cycles take off 1.2, the first frame takes 0.1, and
  // frame 1 has been up for 0.15 s.
  if (e >= cycle) {
    double whole = std::floor(e / cycle) * cycle;
    animation->FrameClock += whole;
    e -= whole;
  }
  int32_t before = animation->CurrentFrame;
  if (before >= animation->FrameCount) animation->CurrentFrame = 0;
  // Bounded by the frame count: e is below one cycle here, up to rounding.
  for (int32_t steps = 0; steps <= animation->FrameCount; steps++) {
    double t = animation->Frames[animation->CurrentFrame].Time;
    if (e < t) break;
    // Moves on by the frame's length rather than to now, so the time left over counts towards the
    // next frame.
    animation->FrameClock += t;
    e -= t;
    animation->CurrentFrame = (animation->CurrentFrame + 1) % animation->FrameCount;
  }
  // A GIF with one frame wraps back to frame 0 and so never asks for a repaint.
  return animation->CurrentFrame != before;
}

static int GetGifFile(void *context, PropertyStruct *property) {
  return Property_SetString(property, StateOf(context)->GifFile);
}
// Loads again even when the name is unchanged, which restarts the animation. The name is kept and
// 1 returned even if the load fails.
static int SetGifFile(void *context, PropertyStruct *property) {
  AnimationStruct *animation = StateOf(context);
  ManagedString_Set(CORE_SITE, &animation->GifFile, ControlType_Text(property));
  LoadGif(animation);
  if (animation->AutoSize) Control_SetSize(animation->Control, 0, 0);
  Control_Invalidate(animation->Control, nullptr);
  return 1;
}

int Animation_Callback(echandle handle, uint32_t message, void *arguments) {
  // Handled before StateOf because the state does not exist yet; for the other messages the handle
  // is the state itself.
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    ControlType_CheckCreate(handle, create);
    auto *animation =
        static_cast<AnimationStruct *>(ControlType_AllocateState(create, sizeof(AnimationStruct), kAnimationTag));
    animation->Control = create->OwnerControlHandle;
    ManagedString_Create(CORE_SITE, &animation->GifFile);
    ControlType_Register(animation->Control, "AutoSize", PROPERTY_TYPEBOOLEAN, ControlType_GetAutoSize<AnimationStruct, StateOf>, ControlType_SetAutoSize<AnimationStruct, StateOf>, animation);
    ControlType_Register(animation->Control, "GifFile", PROPERTY_TYPESTRING, GetGifFile, SetGifFile, animation);
    return 1;
  }
  AnimationStruct *animation = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY: {
      ClearFrames(animation);
      // The string is freed before the state that holds its pointer.
      ManagedString_Free(CORE_SITE, &animation->GifFile);
      ControlType_FreeState(animation, sizeof(AnimationStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGETIMER:
      if (Advance(animation)) Control_Invalidate(animation->Control, nullptr);
      return 1;
    case CONTROL_MESSAGEPAINT:
      if (animation->FrameCount == 0) return 0;
      // Catches up to the present before drawing. The result is not needed, as the frame is being
      // painted anyway.
      Advance(animation);
      Canvas_DrawBitmap(static_cast<ControlPaintArgs *>(arguments)->Canvas,
                        animation->Frames[animation->CurrentFrame].Bitmap, 0, 0, nullptr);
      return 1;
    case CONTROL_MESSAGESIZING: {
      // Without AutoSize the proposed size is left as it is. With it, a control that has no GIF
      // gets 0 by 0.
      if (!animation->AutoSize) return 1;
      auto *sizing = static_cast<ControlSizingArgs *>(arguments);
      *sizing->Width = animation->ScreenWidth;
      *sizing->Height = animation->ScreenHeight;
      return 1;
    }
    default:
      return 0;
  }
}
