// The client's controls on the test skin: made by type name, set through their properties,
// painted into a buffer of the test's own and compared with small committed goldens
// (tests/fixtures/controls/NAME.txt: a legend of the colours, then one letter per pixel, rows
// from the top). ORVO_UPDATE_GOLDENS=1 writes the goldens instead of comparing.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CLIENT/availbar.h"
#include "CLIENT/bitbar.h"
#include "CLIENT/speedgraph.h"
#include "skin/canvas.h"
#include "skin/property.h"
#include "tests/skin/skin_fixture.h"
#include "tests/support/support.h"

namespace painttest {

struct Picture {
  int Width = 0, Height = 0;
  std::vector<uint32_t> Pixels;  // 0xAARRGGBB, rows from the top
  // Rows lie one after another, so At(4, 1) in a picture 20 wide reads index 24. Nothing checks
  // the range: an x equal to Width reads the first pixel of the next row.
  uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

inline std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

// Letters go out in order of first appearance, row by row, so the top left pixel is "a" in any
// picture. The legend follows the map's order instead, which is ascending colour value.
inline std::string Encode(const Picture &picture) {
  std::map<uint32_t, char> letters;
  std::string rows;
  for (int y = 0; y < picture.Height; y++) {
    for (int x = 0; x < picture.Width; x++) {
      uint32_t v = picture.At(x, y);
      // The right side is evaluated first, as C++17 orders an assignment, so size() is taken
      // before letters[v] inserts: the first colour gets "a", the second "b".
      if (letters.find(v) == letters.end()) letters[v] = static_cast<char>('a' + letters.size());
      rows += letters[v];
    }
    rows += '\n';
  }
  std::ostringstream out;
  out << picture.Width << " " << picture.Height << "\n";
  for (const auto &entry : letters) out << entry.second << " " << Hex(entry.first) << "\n";
  out << rows;
  return out.str();
}

struct PaintFixture : skintest::SkinFixture {
  void SetUp() override {
    // The base fixture goes first because the types are registered on its Skin.
    skintest::SkinFixture::SetUp();
    Skin_RegisterControlType(Skin, "AvailabilityBar", AvailabilityBar_Callback);
    Skin_RegisterControlType(Skin, "BitFieldBar", BitFieldBar_Callback);
    Skin_RegisterControlType(Skin, "SpeedGraph", SpeedGraph_Callback);
  }
  void TearDown() override {
    // By reference, since Control_Release wants the address of the stored pointer. The controls go
    // before the base fixture is torn down.
    for (ControlStruct *&control : Owned) {
      Control_Dispose(control);
      Control_Release(&control);
    }
    skintest::SkinFixture::TearDown();
  }
  // Makes a control without a parent and hands it to Owned, so a test does not release it. A
  // control created directly under a parent is not in Owned, and the test that made it releases
  // it.
  ControlStruct *Make(const char *type, int width, int height) {
    ControlStruct *control = nullptr;
    EXPECT_EQ(Skin_CreateControlOfType(Skin, type, nullptr, &control), 1);
    Control_SetName(control, type);
    Control_SetSize(control, width, height);
    Owned.push_back(control);
    return control;
  }
  template <typename State>
  State *StateOfControl(ControlStruct *control) {
    // The cast is unchecked: State must be the struct that belongs to the control's type.
    return reinterpret_cast<State *>(control->Handle);
  }
  int Set(ControlStruct *control, const char *name, const std::string &text) {
    uint32_t type = 0, readonly = 0, serializable = 0;
    Control_GetPropertyInfo(control, name, &type, &readonly, &serializable);
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    // The type comes from the control's own property table, so Property_Import reads the text as
    // that type, for example "0x80FF0000" for BlockColor.
    Property_SetType(p, type);
    Property_Import(p, text.c_str());
    int done = Control_SetProperty(control, name, p);
    Property_Destroy(&p);
    return done;
  }
  int SetHandle(ControlStruct *control, const char *name, void *handle) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Property_SetHandle(p, handle);
    // The control's answer is returned, so a test can see a refusal: a bit field given as
    // BaseHandle yields 0. A null handle detaches the object, which tests do before they destroy
    // it.
    int done = Control_SetProperty(control, name, p);
    Property_Destroy(&p);
    return done;
  }
  double GetDouble(ControlStruct *control, const char *name) {
    PropertyStruct *p = nullptr;
    Property_Create(&p);
    Control_GetProperty(control, name, p);
    // Reads the Float64 member without looking at the type, so it fits only properties that hold a
    // double, such as Value.
    double value = p->Value.Float64;
    Property_Destroy(&p);
    return value;
  }
  // Runs draw on a canvas over a width x height buffer cleared to 0 and reads the buffer back.
  template <typename Draw>
  static Picture Drawn(int width, int height, Draw draw) {
    Picture picture;
    picture.Width = width;
    picture.Height = height;
    // The vector starts as zeros. Widening width first makes the whole product size_t.
    std::vector<uint8_t> bits(static_cast<size_t>(width) * height * 4);
    CanvasStruct *canvas = nullptr;
    Canvas_Create(&canvas);
    // Rows are width * 4 bytes with no padding, which is what Read assumes when it steps through
    // them.
    Canvas_SetBuffer(canvas, bits.data(), width, height, width * 4);
    draw(canvas);
    Canvas_Destroy(&canvas);
    Read(bits, &picture);
    return picture;
  }
  // Paints the control's tree.
  Picture Paint(ControlStruct *control) {
    return Drawn(control->Width, control->Height, [control](CanvasStruct *canvas) {
      RectangleStruct all{0, 0, control->Width, control->Height};
      Control_PaintTree(control, canvas, 0, 0, &all);
    });
  }
  // The bottom-up BGRA buffer as words from the top.
  static void Read(const std::vector<uint8_t> &bits, Picture *picture) {
    for (int y = 0; y < picture->Height; y++) {
      // Picture row y is stored at Height - 1 - y. In a 20 x 4 buffer row 0 starts at byte 3 * 20
      // * 4 = 240.
      const uint8_t *row = bits.data() + static_cast<size_t>(picture->Height - 1 - y) * picture->Width * 4;
      for (int x = 0; x < picture->Width; x++) {
        const uint8_t *p = row + 4 * x;
        // Each byte is widened to uint32_t before the shift, because a promoted int would push
        // alpha into the sign bit. The bytes 91 91 91 FF become 0xFF919191.
        picture->Pixels.push_back(uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
      }
    }
  }
  void ExpectGolden(const std::string &name, const Picture &picture) {
    std::string path = Test_SourcePath("tests/fixtures/controls/" + name + ".txt");
    std::string ours = Encode(picture);
    // Only the variable's presence counts, so an empty value or "0" rewrites the goldens too. Such
    // a run compares nothing.
    if (getenv("ORVO_UPDATE_GOLDENS") != nullptr) {
      std::ofstream(path, std::ios::binary) << ours;
      return;
    }
    EXPECT_EQ(ours, ReadFileText(path)) << "golden " << path;
  }
  std::vector<ControlStruct *> Owned;
};

}  // namespace painttest
