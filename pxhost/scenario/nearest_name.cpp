/*
 * Finds the candidate that the fewest typing slips separate from a typed word, by filling an
 * edit-distance table for one candidate after another and keeping the smallest result.
 */
#include "pxhost/scenario/nearest_name.h"

#include <algorithm>

namespace pxhost::scenario {

size_t editDistance(const std::string &a, const std::string &b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours count as one edit: "gtae" is 1 away from "gate", not 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

std::string nearestName(const std::string &typed, const std::vector<std::string> &candidates,
                        std::string (*key)(const std::string &)) {
    // A name of any length is not worth a quadratic table.
    constexpr size_t kLongest = 256;
    const std::string word = key != nullptr ? key(typed) : typed;
    if (word.empty() || word.size() > kLongest) return "";
    std::string best;
    // The largest size_t, so with no usable candidate the last test fails and "" is returned.
    size_t bestDistance = static_cast<size_t>(-1);
    for (const std::string &c : candidates) {
        const std::string bare = key != nullptr ? key(c) : c;
        if (bare.size() > kLongest) continue;
        size_t distance = editDistance(word, bare);
        if (word.size() >= 3 && bare.rfind(word, 0) == 0) distance = std::min<size_t>(distance, 1);
        // Strictly less, so the earlier of two equally close candidates wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = c;
        }
    }
    // Words of up to 5 characters allow one edit, 6 to 8 allow two.
    const size_t allowed = std::max<size_t>(1, word.size() / 3);
    return bestDistance <= allowed ? best : std::string();
}

} // namespace pxhost::scenario
