/*
 * Sends failed checks through one shared handler pointer, which starts at the default and is never
 * null, so reporting calls it without a test.
 */
#include "px_assert.h"

#include <cstdio>

namespace px {
namespace {

void defaultHandler(const char *expression, const char *source, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", source, line, expression);
}

AssertHandler g_handler = defaultHandler;

} // namespace

AssertHandler setAssertHandler(AssertHandler handler) {
    // The first call returns defaultHandler, not null; passing the result back later undoes the
    // replacement.
    AssertHandler previous = g_handler;
    g_handler = handler ? handler : defaultHandler;
    return previous;
}

void reportAssertFailure(const char *expression, const char *source, int line) { g_handler(expression, source, line); }

} // namespace px
