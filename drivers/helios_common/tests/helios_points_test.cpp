/*
 * Pins down the numeric edges of the shared Helios helpers: where frame sizes clamp and round, how
 * float channels scale, and which text each result code gives. The tables hold pairs of input and
 * expected result, and a failing pair prints its input. A last test checks that the controller
 * description survives being held through its base class.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drivers/helios_common/helios_points.hpp"

using namespace orvane::helios;
using orvane::core::LaserPoint;

// 2050 checks the rounding and 409500 reaches 4095 exactly. The last rate would overflow 32 bits
// if multiplied by 10 as an integer.
TEST(HeliosFramePoints, PointsForRateBounds) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 20}, {1000, 20}, {2000, 20}, {2050, 21}, {30000, 300}, {409500, 4095}, {500000, 4095}, {4000000000u, 4095}};
    for (auto [rate, expected] : cases) EXPECT_EQ(framePointsForRate(rate), expected) << rate;
}

TEST(HeliosFramePoints, ConvertMapsEveryChannel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first point covers range ends and fractions, the second NaN and colours out of range,
    // the third a coordinate below -1. A colour of 0.25 gives 16383.75, rounded to 16384, while
    // 0.75 gives 49151.25, rounded to 49151.
    std::vector<LaserPoint> in = {
        {-1.0f, 1.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.25f, 0.75f},
        {nan, 0.0f, 2.0f, -1.0f, nan, 0.0f, 0.0f, 0.0f},
        {0.5f, -3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    std::vector<HeliosFramePoint> out(7);  // resized to the input size
    EXPECT_EQ(convertToHeliosPoints(in, out), 3u);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].x, 0);
    EXPECT_EQ(out[0].y, 65535);
    EXPECT_EQ(out[0].r, 0);
    EXPECT_EQ(out[0].g, 32768);
    EXPECT_EQ(out[0].b, 65535);
    EXPECT_EQ(out[0].i, 65535);
    EXPECT_EQ(out[0].user1, 16384);
    EXPECT_EQ(out[0].user2, 49151);
    // NaN in x and a true 0 in y must both give the centre value.
    EXPECT_EQ(out[1].x, 32768);
    EXPECT_EQ(out[1].y, 32768);
    EXPECT_EQ(out[1].r, 65535);
    EXPECT_EQ(out[1].g, 0);
    EXPECT_EQ(out[1].b, 0);
    // A coordinate of 0.5 is three quarters of the way from -1 to 1, hence 49151.
    EXPECT_EQ(out[2].x, 49151);
    EXPECT_EQ(out[2].y, 0);
    for (const auto& p : out) {
        EXPECT_EQ(p.reserved1, 0);
        EXPECT_EQ(p.reserved2, 0);
    }
}

TEST(HeliosFramePoints, ErrorNames) {
    // -5000 and -4999 sit on either side of the boundary where libusb codes begin. Zero and 1 are
    // results rather than errors and have no name here.
    const std::pair<int, const char*> cases[] = {
        // clang-format off
        {-1, "not_initialized"},          {-2, "invalid_device_index"},     {-3, "null_points"},
        {-1004, "null_points"},           {-4, "too_many_points"},          {-5, "pps_too_high"},
        {-6, "pps_too_low"},              {-1000, "device_closed"},         {-1001, "device_frame_ready"},
        {-1002, "send_control_failed"},   {-1003, "device_result_unexpected"}, {-1005, "signal_too_long"},
        {-5007, "libusb:LIBUSB_ERROR_TIMEOUT"}, {-5004, "libusb:LIBUSB_ERROR_NO_DEVICE"},
        {-5000, "libusb:LIBUSB_SUCCESS"}, {-4999, "unknown"},               {0, "unknown"},
        {1, "unknown"},                   {-7, "unknown"},
        // clang-format on
    };
    for (auto [code, text] : cases) EXPECT_EQ(heliosErrorName(code), text) << code;
}

TEST(HeliosFramePoints, InfoIsAControllerInfo) {
    HeliosControllerInfo info("Helios", "helios-a", "Helios A", 65535);
    info.isUsb = true;
    info.usbPath = "1-4";
    std::unique_ptr<orvane::core::ControllerInfo> base = std::make_unique<HeliosControllerInfo>(info);
    // The cast yields null if the object behind the base pointer is not the derived type, so the
    // assertion must precede the field checks.
    auto* back = dynamic_cast<HeliosControllerInfo*>(base.get());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isUsb);
    EXPECT_EQ(back->usbPath, "1-4");
}
