// The "ImageBox" control type. A new image is shown at the next paint of its area; only a size
// change from AutoSize repaints at once.
#include "skin/imagebox.h"

#include "skin/bitmap.h"
#include "skin/canvas.h"
#include "skin/controltype.h"
#include "skin/maskedimage.h"
#include "skin/property.h"

// Runs a control that draws one bitmap from its top left corner. The create message allocates the
// state and registers the properties with that state as their context, so setters and messages
// work on one record. The Image setter stores the bitmap that painting draws and sizing measures.
static const char kImageBoxTag[] = "ImageBoxStruct";

static ImageBoxStruct *StateOf(void *context) {
  auto *box = static_cast<ImageBoxStruct *>(context);
  CORE_CHECK_HANDLE(box, kImageBoxTag);
  return box;
}

static int GetImage(void *context, PropertyStruct *property) {
  return MaskedImage_GetImageName(StateOf(context)->Image, property);
}
// The bitmap is stored before the size call, since the sizing case below measures the stored one.
static int SetImage(void *context, PropertyStruct *property) {
  ImageBoxStruct *box = StateOf(context);
  box->Bitmap = ControlType_SetImageName(box->Control, box->Image, property, 0, kMaskedImagePremultiply);
  if (box->AutoSize) Control_SetSize(box->Control, 0, 0);
  return 1;
}

int ImageBox_Callback(echandle handle, uint32_t message, void *arguments) {
  if (message == CONTROL_MESSAGECREATE) {
    auto *create = static_cast<ControlCreateArgs *>(arguments);
    ControlType_CheckCreate(handle, create);
    auto *box = static_cast<ImageBoxStruct *>(ControlType_AllocateState(create, sizeof(ImageBoxStruct), kImageBoxTag));
    box->Control = create->OwnerControlHandle;
    MaskedImage_Create(&box->Image);
    ControlType_Register(box->Control, "AutoSize", PROPERTY_TYPEBOOLEAN, ControlType_GetAutoSize<ImageBoxStruct, StateOf>, ControlType_SetAutoSize<ImageBoxStruct, StateOf>, box);
    ControlType_Register(box->Control, "Image", PROPERTY_TYPESTRING, GetImage, SetImage, box);
    return 1;
  }
  // Create had to be handled first: only after it is the handle the state pointer that this check
  // expects.
  ImageBoxStruct *box = StateOf(reinterpret_cast<void *>(handle));
  switch (message) {
    case CONTROL_MESSAGEDESTROY: {
      // The bitmap belongs to the image, so it gets no release of its own. The image goes before
      // the state that holds its pointer.
      MaskedImage_Destroy(&box->Image);
      ControlType_FreeState(box, sizeof(ImageBoxStruct), arguments);
      return 1;
    }
    case CONTROL_MESSAGEPAINT:
      if (box->Bitmap == nullptr) return 0;
      Canvas_DrawBitmap(static_cast<ControlPaintArgs *>(arguments)->Canvas, box->Bitmap, 0, 0, nullptr);
      return 1;
    case CONTROL_MESSAGESIZING: {
      // Without AutoSize the proposed width and height stay untouched.
      if (!box->AutoSize) return 1;
      auto *sizing = static_cast<ControlSizingArgs *>(arguments);
      // These zeros stand when no bitmap is set, so an empty AutoSize box becomes 0 by 0.
      int width = 0, height = 0;
      if (box->Bitmap != nullptr) Bitmap_GetSize(box->Bitmap, &width, &height);
      *sizing->Width = width;
      *sizing->Height = height;
      return 1;
    }
    default:
      return 0;
  }
}
