// Contract checks of the framework.
//
// With PX_DEBUG_ASSERTS set to 1 a failed check reports the expression as
// written, the framework source it stands in and the line, then goes on: the
// code after a check is written to survive its failure. Without it the checks
// vanish. The report goes to a handler that a test or a host may replace; the
// default one writes one line to stderr.
#ifndef PX_SDK2_PX_ASSERT_H
#define PX_SDK2_PX_ASSERT_H

#ifndef PX_DEBUG_ASSERTS
#ifdef NDEBUG
#define PX_DEBUG_ASSERTS 0
#else
#define PX_DEBUG_ASSERTS 1
#endif
#endif

namespace px {

using AssertHandler = void (*)(const char *expression, const char *source, int line);

// Installs a handler and returns the previous one; null restores the default.
AssertHandler setAssertHandler(AssertHandler handler);

void reportAssertFailure(const char *expression, const char *source, int line);

} // namespace px

#if PX_DEBUG_ASSERTS
#define PX_ASSERT(source, expression)                                                                                  \
    ((expression) ? static_cast<void>(0) : ::px::reportAssertFailure(#expression, source, __LINE__))
#else
#define PX_ASSERT(source, expression) static_cast<void>(0)
#endif

#endif // PX_SDK2_PX_ASSERT_H
