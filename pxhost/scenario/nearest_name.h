// The name a slip of the keyboard most likely meant: for mistyped commands,
// options and pin names.
#ifndef PXHOST_SCENARIO_NEAREST_NAME_H
#define PXHOST_SCENARIO_NEAREST_NAME_H

#include <cstddef>
#include <string>
#include <vector>

namespace pxhost::scenario {

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, the slips of typing.
size_t editDistance(const std::string &a, const std::string &b);

// The candidate closest to `typed`, compared as `key` gives them (the
// candidate itself by default), or "" when none is close: within a third
// of the word (at least one edit), or a candidate that starts with what was
// typed (three characters or more).
std::string nearestName(const std::string &typed, const std::vector<std::string> &candidates,
                        std::string (*key)(const std::string &) = nullptr);

} // namespace pxhost::scenario

#endif
