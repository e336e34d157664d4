// The question windows' look, headless: the box grows with its wrapped text and keeps its
// buttons inside it in order, and the painting marks the focused button alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prompt.h"
#include "skin/promptpaint.h"

namespace {

// Builds prompt scenes, lays them out and paints them into plain memory, so no window is needed.
// PromptPainter_Layout has to run first: it fills in the size of the scene and the rectangles of
// its buttons and field, which the checks read and the pixel buffer is sized by. This helper takes
// at most three buttons, the number of its labels, and leaves what it does not set at zero.
PlatformPromptScene Scene(const char *text, int buttons, unsigned icon = 0) {
  static const char *const kLabels[] = {"Yes", "No", "Cancel"};
  PlatformPromptScene scene = {};
  scene.Text = text;
  scene.Icon = icon;
  scene.ButtonCount = buttons;
  for (int i = 0; i < buttons; i++) scene.Buttons[i] = kLabels[i];
  scene.Pressed = -1;
  return scene;
}

// Right and bottom edges are exclusive: X 90 with width 10 still fits a scene 100 wide.
bool Inside(const PlatformPromptRect &r, const PlatformPromptScene &scene) {
  return r.X >= 0 && r.Y >= 0 && r.X + r.Width <= scene.Width && r.Y + r.Height <= scene.Height;
}

TEST(PromptPainter, TheBoxGrowsWithItsTextAndKeepsItsButtonsInOrder) {
  std::string sentence = "You are about to overwrite files that do not appear to be the same file. ";
  std::string longText = sentence + sentence + sentence + sentence;
  PlatformPromptScene one = Scene("Are you sure?", 3, kPromptIconWarning);
  PlatformPromptScene wrapped = Scene(longText.c_str(), 3, kPromptIconWarning);
  PlatformPromptScene lines = Scene("one\ntwo\nthree\nfour\nfive", 3);
  ASSERT_EQ(PromptPainter_Layout(&one), 1);
  ASSERT_EQ(PromptPainter_Layout(&wrapped), 1);
  ASSERT_EQ(PromptPainter_Layout(&lines), 1);
  EXPECT_GT(wrapped.Height, one.Height) << "the long text is wrapped onto more lines";
  EXPECT_LT(wrapped.Width, 600) << "and not laid out on one";
  EXPECT_GT(lines.Height, one.Height) << "line feeds end lines";
  for (const PlatformPromptScene *scene : {&one, &wrapped, &lines}) {
    for (int i = 0; i < 3; i++) {
      EXPECT_TRUE(Inside(scene->ButtonRects[i], *scene)) << i;
      if (i > 0) {
        // X plus width is the first column after a button, so the strict comparison asks for a
        // gap: after X 10 and width 20 the next one starts at 31 or later.
        EXPECT_GT(scene->ButtonRects[i].X, scene->ButtonRects[i - 1].X + scene->ButtonRects[i - 1].Width);
      }
    }
  }
  PlatformPromptScene field = Scene("Please select the path downloads should be placed in:", 2);
  field.Field = "/home/user/Downloads/";
  // The path has 21 characters, so the caret stands behind the last one.
  field.Caret = 21;
  ASSERT_EQ(PromptPainter_Layout(&field), 1);
  EXPECT_TRUE(Inside(field.FieldRect, field));
  EXPECT_LT(field.FieldRect.Y + field.FieldRect.Height, field.ButtonRects[0].Y) << "the field stands above the buttons";
}

TEST(PromptPainter, OnlyTheFocusedButtonIsFramedInTheFocusColour) {
  for (int focused = 0; focused < 2; focused++) {
    PlatformPromptScene scene = Scene("Are you sure you want to exit?", 2, kPromptIconWarning);
    scene.Focused = focused;
    ASSERT_EQ(PromptPainter_Layout(&scene), 1);
    // Four bytes per pixel and no padding between rows; the index below relies on both.
    std::vector<uint8_t> pixels(static_cast<size_t>(scene.Width) * scene.Height * 4);
    ASSERT_EQ(PromptPainter_Paint(&scene, pixels.data(), scene.Width, scene.Height), 1);
    // Rows are bottom-up; the frame's top-left pixel of each button.
    auto pixel = [&](int x, int y) {
      // In an image 100 rows high, y 0 is read from row 99 of the buffer.
      const uint8_t *p = pixels.data() + (static_cast<size_t>(scene.Height - 1 - y) * scene.Width + x) * 4;
      // The bytes lie as blue, green, red, alpha and are joined to 0xAARRGGBB. Alpha is cast first
      // because shifting it by 24 as a signed int could reach the sign bit.
      return static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
    };
    for (int i = 0; i < 2; i++) {
      const PlatformPromptRect &r = scene.ButtonRects[i];
      // Checks both directions: the focused button must have the colour and the other must not.
      EXPECT_EQ(pixel(r.X, r.Y) == 0xFF0078D7u, i == focused) << "button " << i << " with " << focused << " focused";
    }
    // The message is there: dark pixels right of the icon.
    int dark = 0;
    for (int y = 16; y < 16 + 32; y++) {
      // Just the low byte, blue, is tested; the comparison adds 1 for a pixel below 128 and 0
      // otherwise.
      for (int x = 60; x < scene.Width - 16; x++) dark += (pixel(x, y) & 0xFF) < 0x80;
    }
    EXPECT_GT(dark, 50);
  }
}

}  // namespace
