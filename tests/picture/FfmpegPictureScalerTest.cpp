#include "picture/FfmpegPictureScaler.h"

#include <gtest/gtest.h>

TEST(FfmpegPictureScaler, Placeholder) {}
