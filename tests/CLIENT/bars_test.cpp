// The availability and bit-field bars painted into a buffer: column layout with rescaling,
// shading between background and block colour, the translucent blend of set bits, borders that
// leave no rows, and the bar placed inside a parent. Goldens in tests/fixtures/controls.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "BASE/base.h"
#include "BASE/bitbase.h"
#include "BASE/bitpeer.h"
#include "paint_fixture.h"
#include "runtime/bitfield.h"
#include "tests/BASE/engine_fixture.h"

namespace {

using painttest::PaintFixture;
using painttest::Picture;

constexpr uint32_t kBackground = 0xFFE6E6E6;
constexpr uint32_t kBlock = 0xFF3C3C3C;
constexpr uint32_t kBorder = 0xFF808080;

struct Bars : PaintFixture {
  ControlStruct *Bar(const char *type, int width, int height, int border) {
    ControlStruct *bar = Make(type, width, height);
    Control_SetVisible(bar, 1);
    Set(bar, "BorderWidth", std::to_string(border));
    return bar;
  }
  // Paints an availability bar from plain figures the way its paint message does.
  Picture PaintCounts(ControlStruct *bar, int good, int members, const std::vector<int32_t> &counts) {
    auto *state = StateOfControl<AvailabilityBarStruct>(bar);
    return Drawn(bar->Width, bar->Height, [&](CanvasStruct *canvas) {
      RectangleStruct all{0, 0, bar->Width, bar->Height};
      Canvas_FillRect(canvas, &all, state->BackgroundColor);
      Canvas_DrawFrame(canvas, &all, state->BorderColor, static_cast<int>(state->BorderWidth));
      AvailabilityBar_PaintCounts(state, canvas, good, members, counts.data(), static_cast<int32_t>(counts.size()));
    });
  }
};

TEST_F(Bars, AvailabilityShadesEachPieceBetweenBackgroundAndBlock) {
  ControlStruct *bar = Bar("AvailabilityBar", 20, 4, 1);
  // Two good peers; 18 inner columns, 3 per piece.
  Picture p = PaintCounts(bar, 2, 3, {0, 1, 2, 2, 1, 0});
  ExpectGolden("availability_shades", p);
  EXPECT_EQ(p.At(0, 0), kBorder);
  EXPECT_EQ(p.At(1, 1), kBackground) << "a piece no good peer has keeps the background";
  EXPECT_EQ(p.At(4, 1), 0xFF919191u) << "one of two: halfway, truncated (230 - 85)";
  EXPECT_EQ(p.At(7, 2), kBlock);
  EXPECT_EQ(p.At(18, 2), kBackground);
  EXPECT_DOUBLE_EQ(GetDouble(bar, "Value"), 1.0);
}

TEST_F(Bars, AvailabilityColumnsFromOneRunningSum) {
  struct Case {
    int width, pieces;
    const char *why;
  } cases[] = {{102, 1000, "many pieces share a column: only every tenth or so decides one"},
               {102, 7, "a bar wider than the pieces gives each at least one column"},
               {9, 7, "seven pieces on seven columns"}};
  for (const Case &c : cases) {
    ControlStruct *bar = Bar("AvailabilityBar", c.width, 3, 1);
    // The second half of the pieces is held by the one good peer.
    std::vector<int32_t> counts(static_cast<size_t>(c.pieces), 0);
    for (int i = c.pieces / 2; i < c.pieces; i++) counts[static_cast<size_t>(i)] = 1;
    Picture p = PaintCounts(bar, 1, 1, counts);
    int inner = c.width - 2, blocks = 0, firstBlock = -1;
    for (int x = 1; x <= inner; x++) {
      if (p.At(x, 1) == kBlock) {
        blocks++;
        if (firstBlock < 0) firstBlock = x - 1;
      } else {
        EXPECT_EQ(p.At(x, 1), kBackground) << c.why;
      }
    }
    // Piece pieces/2 starts at floor(step x pieces/2 + 0.5), and every column after it is held.
    double step = static_cast<double>(inner) / c.pieces;
    int expectedStart = static_cast<int>(step * (c.pieces / 2) + 0.5);
    EXPECT_EQ(firstBlock, expectedStart) << c.why;
    EXPECT_EQ(blocks, inner - expectedStart) << c.why;
  }
  ExpectGolden("availability_seven", PaintCounts(Bar("AvailabilityBar", 9, 3, 1), 1, 1, {0, 0, 0, 1, 1, 1, 1}));
}

TEST_F(Bars, AvailabilityEdgeFigures) {
  ControlStruct *bar = Bar("AvailabilityBar", 12, 4, 1);
  // Everyone has everything: every column is the block colour.
  Picture all = PaintCounts(bar, 3, 3, {3, 3, 3, 3, 3});
  for (int x = 1; x < 11; x++) EXPECT_EQ(all.At(x, 1), kBlock);
  EXPECT_DOUBLE_EQ(GetDouble(bar, "Value"), 3.0);
  // No good peer: background and frame, Value keeps its figure.
  Picture none = PaintCounts(bar, 0, 4, {1, 1, 1, 1, 1});
  for (int x = 1; x < 11; x++) EXPECT_EQ(none.At(x, 1), kBackground);
  EXPECT_EQ(none.At(0, 0), kBorder);
  EXPECT_DOUBLE_EQ(GetDouble(bar, "Value"), 3.0);
  // A border of half the height leaves no rows for the columns.
  Set(bar, "BorderWidth", "2");
  Picture framed = PaintCounts(bar, 1, 1, {1, 1, 1, 1, 1});
  for (uint32_t pixel : framed.Pixels) EXPECT_EQ(pixel, kBorder);
}

TEST_F(Bars, AvailabilityWithADownloadThatHasNoPeersYet) {
  ControlStruct *bar = Bar("AvailabilityBar", 10, 3, 1);
  BaseStruct *base = nullptr;
  Base_Open(&base);
  EXPECT_EQ(SetHandle(bar, "BaseHandle", base), 1);
  Picture p = Paint(bar);
  EXPECT_EQ(p.At(0, 0), kBorder);
  EXPECT_EQ(p.At(5, 1), kBackground);
  // A handle that is no download is refused with a line, not a fatal report.
  BitFieldStruct *bits = nullptr;
  BitField_Create(&bits);
  EXPECT_EQ(SetHandle(bar, "BaseHandle", bits), 0);
  EXPECT_TRUE(Log.Contains("BaseHandle is not a download\n"));
  EXPECT_EQ(StateOfControl<AvailabilityBarStruct>(bar)->Base, base);
  EXPECT_EQ(SetHandle(bar, "BaseHandle", nullptr), 1);
  BitField_Destroy(&bits);
  Base_Close(&base);
}

TEST_F(Bars, AvailabilityFromTheDownloadsGoodPeers) {
  TempFolder folder;
  engine_test::Engine engine(folder.Path);
  constexpr int kPieceLength = 32768;
  std::string torrent = folder.File("t.torrent");
  engine_test::WriteFile(torrent, engine_test::MakeTorrent(
                                      "p.bin", {{"p.bin", engine_test::Bytes(6 * kPieceLength - 100, 3)}}, kPieceLength));
  ASSERT_EQ(engine.Open(torrent, folder.File("out")), 1);
  ControlStruct *bar = Bar("AvailabilityBar", 20, 4, 1);
  ASSERT_EQ(SetHandle(bar, "BaseHandle", engine.Base), 1);
  EXPECT_EQ(StateOfControl<AvailabilityBarStruct>(bar)->PieceCount, 6) << "sized by the BaseHandle setter";
  BitBaseStruct *set = nullptr;
  ASSERT_EQ(Base_GetBitBase(engine.Base, &set), 1);
  // Two good peers, and one still negotiating that has everything but does not count.
  struct Peer {
    std::vector<int> pieces;
    uint8_t state;
  } peers[] = {{{1, 2, 3}, kBitPeerGood}, {{2, 3, 4, 5}, kBitPeerGood}, {{0, 1, 2, 3, 4, 5}, kBitPeerNegotiate}};
  for (const Peer &p : peers) {
    BitPeerStruct *peer = nullptr;
    BitPeer_Open(&peer);
    BitPeer_SetParent(peer, engine.Base);
    for (int piece : p.pieces) BitField_Set(peer->PeerMap, piece);
    BitField_Recount(peer->PeerMap);
    peer->State = p.state;
    BitBase_AddPeer(set, peer, nullptr, 0);
  }
  Picture p = Paint(bar);
  ExpectGolden("availability_peers", p);
  EXPECT_EQ(p.At(1, 1), kBackground) << "piece 0: only the negotiating peer has it";
  EXPECT_EQ(p.At(4, 1), 0xFF919191u) << "piece 1: one of two";
  EXPECT_EQ(p.At(7, 1), kBlock) << "piece 2: both";
  EXPECT_DOUBLE_EQ(GetDouble(bar, "Value"), 7.0 / 6);
  SetHandle(bar, "BaseHandle", nullptr);
}

TEST_F(Bars, BitFieldBlendsSetBitsAndRepaintsOnEveryTick) {
  ControlStruct *bar = Bar("BitFieldBar", 20, 4, 1);
  BitFieldStruct *bits = nullptr;
  BitField_Create(&bits);
  BitField_SetSize(bits, 9);
  for (int i : {0, 3, 4, 8}) BitField_Set(bits, i);
  SetHandle(bar, "BitFieldHandle", bits);
  Picture opaque = Paint(bar);
  ExpectGolden("bitfield_opaque", opaque);
  EXPECT_EQ(opaque.At(1, 1), kBlock);
  EXPECT_EQ(opaque.At(3, 1), kBackground);
  // A translucent red over the default background: the same tint on every set bit,
  // premultiplied source over (B, G = 230 - 115, R = 115 + 128).
  Set(bar, "BlockColor", "0x80FF0000");
  Picture tinted = Paint(bar);
  ExpectGolden("bitfield_tinted", tinted);
  for (int x = 1; x < 19; x++) {
    uint32_t pixel = tinted.At(x, 2);
    EXPECT_TRUE(pixel == 0xFFF37373u || pixel == kBackground) << x << " " << painttest::Hex(pixel);
  }
  EXPECT_EQ(tinted.At(18, 2), 0xFFF37373u) << "the last bit ends at the inner edge";
  // The tick repaints the whole bar; a colour that does not change repaints nothing.
  std::vector<RectangleStruct> &invalid = WindowOfControl(bar)->Invalid;
  auto whole = [&] {
    bool found = !invalid.empty() && invalid.back().X == 0 && invalid.back().Y == 0 && invalid.back().Width == 20 &&
                 invalid.back().Height == 4;
    invalid.clear();
    return found;
  };
  invalid.clear();
  EXPECT_EQ(Control_SendMessage(bar, CONTROL_MESSAGETIMER, nullptr), 1);
  EXPECT_TRUE(whole());
  Set(bar, "BlockColor", "0x80FF0000");
  EXPECT_FALSE(whole());
  Set(bar, "BackgroundColor", "0xFF000000");
  EXPECT_TRUE(whole());
  // Without a bit field, or with an empty one, only background and frame.
  BitField_SetSize(bits, 0);
  Picture empty = Paint(bar);
  EXPECT_EQ(empty.At(5, 1), 0xFF000000u);
  SetHandle(bar, "BitFieldHandle", nullptr);
  EXPECT_EQ(Paint(bar).At(5, 1), 0xFF000000u);
  BitField_Destroy(&bits);
}

// The engine sets bits under the content's lock while the main thread paints: the bar paints a
// copy taken under that lock (a race here is what ThreadSanitizer finds), and the last paint
// shows every bit set by then.
TEST_F(Bars, BitFieldPaintsACopyTakenUnderItsOwnersLock) {
  ControlStruct *bar = Bar("BitFieldBar", 34, 3, 1);
  MutexStruct *lock = nullptr;
  Mutex_Create(&lock);
  BitFieldStruct *bits = nullptr;
  BitField_Create(&bits);
  BitField_SetSize(bits, 32);
  BitField_SetOwnerLock(bits, lock);
  SetHandle(bar, "BitFieldHandle", bits);
  std::thread engine([&] {
    for (int round = 0; round < 200; round++) {
      Mutex_Lock(lock, -1, CORE_SITE);
      BitField_Set(bits, round % 32);
      Mutex_Unlock(lock, CORE_SITE);
    }
  });
  for (int i = 0; i < 20; i++) Paint(bar);
  engine.join();
  Picture last = Paint(bar);
  for (int x = 1; x < 33; x++) EXPECT_EQ(last.At(x, 1), kBlock) << x;
  SetHandle(bar, "BitFieldHandle", nullptr);
  BitField_Destroy(&bits);
  Mutex_Destroy(&lock);
}

TEST_F(Bars, BarInsideAParentPaintsWithinItsOwnArea) {
  ControlStruct *panel = Make("Panel", 16, 8);
  Control_SetVisible(panel, 1);
  ControlStruct *bar = nullptr;
  ASSERT_EQ(Skin_CreateControlOfType(Skin, "BitFieldBar", panel, &bar), 1);
  Control_SetPosition(bar, 3, 2);
  Control_SetSize(bar, 10, 4);
  Control_SetVisible(bar, 1);
  Set(bar, "BorderWidth", "1");
  BitFieldStruct *bits = nullptr;
  BitField_Create(&bits);
  BitField_SetSize(bits, 4);
  BitField_Set(bits, 1);
  SetHandle(bar, "BitFieldHandle", bits);
  Picture p = Paint(panel);
  ExpectGolden("bitfield_in_parent", p);
  EXPECT_EQ(p.At(3, 2), kBorder);
  EXPECT_EQ(p.At(4, 3), kBackground);
  EXPECT_EQ(p.At(6, 3), kBlock) << "bit 1 covers inner columns 2 and 3";
  EXPECT_EQ(p.At(7, 4), kBlock);
  EXPECT_EQ(p.At(8, 4), kBackground);
  Control_Release(&bar);
  BitField_Destroy(&bits);
}

}  // namespace
