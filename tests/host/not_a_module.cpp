// A shared library that is no module library: it has neither entry point.
extern "C" int pxNotAModule() { return 0; }
