// The control watch finds the ports that moved whatever the host's layout
// of their values: side by side (compared a span at a time, the last few
// overlapping), with gaps, strided, in reverse, some unconnected, and
// after a port is connected elsewhere.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "px_lv2/control_watch.h"

namespace {

using px_lv2::ControlWatch;

constexpr size_t kControls = 19;

// Where control k's value lives in the host's memory, `memory` floats.
struct Layout {
    const char *name;
    size_t (*at)(size_t k);
    bool connected(size_t k) const { return at(k) != SIZE_MAX; }
};

const Layout kLayouts[] = {
    {"side by side", [](size_t k) { return k; }},
    {"by port, a gap after the fourth", [](size_t k) { return k < 4 ? k + 1 : k + 2; }},
    {"strided", [](size_t k) { return 3 * k; }},
    {"in reverse", [](size_t k) { return kControls - 1 - k; }},
    {"every third unconnected", [](size_t k) { return k % 3 == 2 ? SIZE_MAX : k; }},
};

std::vector<size_t> movedOnes(ControlWatch &watch) {
    std::vector<size_t> moved;
    watch.forEachMoved([&moved](size_t k) { moved.push_back(k); });
    return moved;
}

TEST(ControlWatch, ReportsExactlyThePortThatMovedInEveryLayout) {
    // A sign, a NaN's payload: other bits are a move, whatever == says.
    const float moves[] = {-0.0f, 1.0f, std::bit_cast<float>(0x7fc00001u)};
    for (const Layout &layout : kLayouts) {
        for (const float to : moves) {
            std::vector<float> memory(3 * kControls + 3, 0.0f);
            ControlWatch watch(std::vector<float>(kControls, 0.0f));
            for (size_t k = 0; k < kControls; ++k)
                if (layout.connected(k)) watch.connect(k, &memory[layout.at(k)]);
            EXPECT_TRUE(movedOnes(watch).empty()) << layout.name;
            for (size_t k = 0; k < kControls; ++k) {
                if (!layout.connected(k)) continue;
                const float before = memory[layout.at(k)];
                memory[layout.at(k)] = to;
                const std::vector<size_t> moved = movedOnes(watch);
                EXPECT_EQ(moved, std::vector<size_t>{k}) << layout.name << ", control " << k << " to " << to;
                EXPECT_EQ(std::bit_cast<uint32_t>(watch.last(k)), std::bit_cast<uint32_t>(to)) << layout.name;
                EXPECT_TRUE(movedOnes(watch).empty()) << layout.name << ", control " << k << " told twice";
                memory[layout.at(k)] = before;
                EXPECT_EQ(movedOnes(watch), std::vector<size_t>{k}) << layout.name << ", control " << k << " back";
            }
        }
    }
}

TEST(ControlWatch, SeveralMovesAreToldInIndexOrder) {
    std::vector<float> memory(kControls, 0.0f);
    ControlWatch watch(std::vector<float>(kControls, 0.0f));
    for (size_t k = 0; k < kControls; ++k) watch.connect(k, &memory[k]);
    for (const size_t k : {18u, 0u, 7u, 3u}) memory[k] = 2.0f;
    EXPECT_EQ(movedOnes(watch), (std::vector<size_t>{0, 3, 7, 18}));
}

TEST(ControlWatch, AReconnectedPortIsReadWhereItNowIs) {
    std::vector<float> memory(kControls, 0.0f), elsewhere(1, 5.0f);
    ControlWatch watch(std::vector<float>(kControls, 0.0f));
    for (size_t k = 0; k < kControls; ++k) watch.connect(k, &memory[k]);
    // The middle of a span moves out of it: its old place no longer counts.
    watch.connect(9, elsewhere.data());
    EXPECT_EQ(movedOnes(watch), std::vector<size_t>{9});
    memory[9] = 7.0f;
    EXPECT_TRUE(movedOnes(watch).empty());
    elsewhere[0] = 6.0f;
    EXPECT_EQ(movedOnes(watch), std::vector<size_t>{9});
    // Unconnected again: it keeps its last value and never moves.
    watch.connect(9, nullptr);
    EXPECT_TRUE(movedOnes(watch).empty());
    EXPECT_EQ(watch.last(9), 6.0f);
    memory[10] = 1.0f;
    EXPECT_EQ(movedOnes(watch), std::vector<size_t>{10});
}

} // namespace
