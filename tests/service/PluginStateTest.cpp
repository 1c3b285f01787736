/*
 * Checks the fixed 288-byte state image: what capturePluginState reads through a host's retrieval
 * API, how encodePluginState lays out a FxMyParaameter, and how decodePluginState rebuilds one.
 * The tests pin byte offsets directly, with each parameter's value sitting just before its ID, so
 * a layout change shows up as a failed offset.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FakeHost.h"
#include "FxMyParaameter.h"

namespace {

// Copies rather than casts because offsets such as 4 and 60 are not aligned for every T. Callers
// keep offset + sizeof(T) within the image.
template <class T>
T at(const foundation::Data& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(PluginState, DefaultsImage) {
  // With an empty values table every getter fails and each field keeps its default, so the image
  // equals the encoded default record.
  FakeHost host;  // answers no getter
  auto state = capturePluginState(&host, fxplug::CMTimeMake(0, 1));
  ASSERT_TRUE(state);
  ASSERT_EQ(state->size(), 288u);
  EXPECT_EQ(*state, encodePluginState(FxMyParaameter{}));
  // Pairs of offset and ID. For example, the int value for 2002 sits at 136 with its ID at 140,
  // and the double for 2001 sits at 104 with its ID at 112.
  const std::pair<std::size_t, std::uint32_t> ids[] = {
      {4, 99},     {12, 999},   {32, 1000},  {60, 1001},  {84, 2000}, {112, 2001},
      {140, 2002}, {164, 2003}, {192, 2004}, {224, 2005}, {256, 2006}};
  for (auto [offset, id] : ids) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(at<std::uint32_t>(*state, offset), id);
  }
  EXPECT_EQ((*state)[280], 1);
  for (std::size_t offset : {56, 136, 160}) EXPECT_EQ(at<std::int32_t>(*state, offset), 0);
  for (std::size_t offset : {104, 184, 216, 248}) EXPECT_EQ(at<double>(*state, offset), 0.0);
  EXPECT_EQ((*state)[8], 0);
  EXPECT_EQ((*state)[80], 0);
}

TEST(PluginState, CapturesHostValuesWithoutClamping) {
  FakeHost host;
  // Several values lie outside the slider ranges registered for them (-7 for 2003, 1.5 for 2005),
  // and they are stored as read.
  host.values = {{2000, true},
                 {2002, std::int32_t{300}},
                 {2003, std::int32_t{-7}},
                 {1001, std::int32_t{2}},
                 {2001, 2.5},
                 {2004, 0.25},
                 {2005, 1.5},
                 {2006, 100.0}};
  auto time = fxplug::CMTimeMake(1001, 30000);
  auto state = capturePluginState(&host, time);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)[80], 1);
  EXPECT_EQ(at<std::int32_t>(*state, 136), 300);
  EXPECT_EQ(at<std::int32_t>(*state, 160), -7);
  EXPECT_EQ(at<std::int32_t>(*state, 56), 2);
  EXPECT_EQ(at<double>(*state, 104), 2.5);
  EXPECT_EQ(at<double>(*state, 184), 0.25);
  EXPECT_EQ(at<double>(*state, 216), 1.5);
  EXPECT_EQ(at<double>(*state, 248), 100.0);
  // Eight stored values give eight getter calls, each made at the 1001/30000 time passed in.
  ASSERT_EQ(host.getterTimes.size(), 8u);  // every getter, each at the requested time
  for (const auto& t : host.getterTimes) EXPECT_EQ(t, time);
}

TEST(PluginState, NoRetrievalAPIGivesNothing) {
  EXPECT_FALSE(capturePluginState(nullptr, {}));
  FakeHost noRetrieval;
  noRetrieval.servesRetrieval = false;
  EXPECT_FALSE(capturePluginState(&noRetrieval, {}));
  FakeHost wrongObject;
  wrongObject.answersWithWrongObject = true;
  EXPECT_FALSE(capturePluginState(&wrongObject, {}));
  // A wrong object is refused before any getter runs.
  EXPECT_TRUE(wrongObject.getterTimes.empty());
}

TEST(PluginState, RoundTripsEveryNumericField) {
  FxMyParaameter r;
  r.logoview_ID = 7;
  r.is_fcpx = true;
  r.is_fcpx_ID = 8;
  r.sb_Data_ID = 9;
  r.sb_type = -1;
  r.sb_type_ID = 10;
  r.mb_show_Mask = true;
  r.mb_show_Mask_ID = 11;
  r.mb_Mask_Blur = 12.5;
  r.mb_Mask_Blur_ID = 13;
  r.mb_Dilation = 300;
  r.mb_Dilation_ID = 14;
  r.mb_Erosion = -5;
  r.mb_Erosion_ID = 15;
  r.mb_Thin = 0.05;
  r.mb_Thin_ID = 16;
  r.mb_Thicken = 0.95;
  r.mb_Thicken_ID = 17;
  r.mb_Flashing_Blur = 99.9;
  r.mb_Flashing_Blur_ID = 18;
  r.isEnabled = false;
  // Name fields are not in the image, so the decoded record is compared by encoding it again.
  auto back = decodePluginState(encodePluginState(r));
  ASSERT_TRUE(back);
  // Name keys are not in the image: the decoded record carries the defaults'.
  EXPECT_EQ(encodePluginState(*back), encodePluginState(r));
  EXPECT_EQ(back->mb_Dilation, 300);
  EXPECT_EQ(back->sb_type, -1);
  EXPECT_EQ(back->mb_Thin, 0.05);
  EXPECT_FALSE(back->isEnabled);
  EXPECT_EQ(back->mb_Thin_name, FxMyParaameter{}.mb_Thin_name);
}

TEST(PluginState, DecodeRejectsOtherLengths) {
  // Only exactly 288 bytes decode. 576 bytes, two images back to back, are refused too.
  for (std::size_t size : {0, 1, 287, 289, 576}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(decodePluginState(foundation::Data(size, 0)));
  }
  EXPECT_FALSE(decodePluginState(std::nullopt));
}

TEST(PluginState, DecodeIgnoresReservedBytesAndNameSlots) {
  auto bytes = encodePluginState(FxMyParaameter{});
  // These bytes lie outside every value and ID slot. Writing 0xAB into them changes nothing
  // decoded, and name fields still come from the defaults.
  for (std::size_t offset :
       {0, 9, 16, 40, 64, 81, 88, 116, 120, 144, 168, 196, 200, 228, 232, 260, 264, 281, 287})
    bytes[offset] = 0xAB;
  auto record = decodePluginState(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->is_fcpx_name, "Final Cut Pro X");
  EXPECT_FALSE(record->is_fcpx);
  EXPECT_EQ(record->mb_Mask_Blur, 0.0);
}

}  // namespace
