// Precompiled once for all test code (cmake/MorvathHelpers.cmake,
// morvath_test_code): GoogleTest, gmock and the standard headers that test
// sources use most. Only third-party and standard headers belong here: a
// header of ours would be seen before <windows.h> in every *_win_test.cpp,
// whose macros rename some of the names such headers declare.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
