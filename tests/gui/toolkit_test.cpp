#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gui/toolkit.h"

TEST(ProgressPercent, TruncatesValueTimesHundredAndCaps) {
  struct TCase {
    float value;
    int percent;
  };
  const TCase cases[] = {
      {0.0f, 0},           {0.999f, 99},        {1.0f / 3.0f, 33},  {2.0f / 3.0f, 66},
      {0.5f, 50},          {0.01f, 1},          {0.009f, 0},        {1.0f, 100},
      {1.5f, 100},         {1.24f, 100},        {-0.5f, 0},         {0.02f * 7, 14},
      {std::nextafter(1.0f, 0.0f), 99},  // just below full is not full
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 100},
  };
  for (const TCase& c : cases) EXPECT_EQ(ProgressPercent(c.value), c.percent) << "value " << c.value;
}

TEST(ProgressPercent, DownloadStepsOfTwentyReachEveryFifthPercent) {
  // A bar driven as done × step in single precision, as the library pass
  // does, shows each step's whole percent.
  const float step = 1.0f / 20.0f;
  for (int done = 0; done <= 20; ++done) {
    EXPECT_EQ(ProgressPercent(static_cast<float>(done) * step), done * 5) << "done " << done;
  }
}

TEST(ClientSize, TitleBarWindowsLoseTheFrameBorderlessKeepAll) {
  struct TCase {
    int width, height, style, clientWidth, clientHeight;
  };
  const TCase cases[] = {
      {595, 366, WINDOW_CENTERED, 595, 366},
      {300, 190, WINDOW_CENTERED | WINDOW_TITLEBAR, 294, 162},
      {300, 190, WINDOW_TITLEBAR, 294, 162},
      {100, 50, 0, 100, 50},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ClientWidthFor(c.width, c.style), c.clientWidth) << c.style;
    EXPECT_EQ(ClientHeightFor(c.height, c.style), c.clientHeight) << c.style;
  }
}

// The same formula places a centred window on both systems.
TEST(CentredStart, CentresOnTheAreaWithTheRemainderToTheRightOrBelow) {
  const struct {
    int areaStart, areaLength, length, start;
  } cases[] = {
      {0, 1920, 595, 662},   {0, 1080, 366, 357},  // the splash on a full HD work area
      {0, 1000, 300, 350},   {0, 1001, 300, 350},  // an odd remainder goes right
      {40, 1000, 300, 390},  {-1280, 1280, 280, -780},  // a work area that does not start at 0
      {0, 300, 300, 0},      {0, 200, 300, -50},  // larger than the area: out on both sides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CentredStart(c.areaStart, c.areaLength, c.length), c.start)
        << c.areaStart << " " << c.areaLength << " " << c.length;
  }
}
