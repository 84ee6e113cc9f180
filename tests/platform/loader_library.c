/* A library for the loader tests. Plain C with nothing held across calls, so that
   dlclose really unloads it and a test can see that it is gone. */
#define LOADER_EXPORT __attribute__((visibility("default")))

LOADER_EXPORT const char* LoaderIdentity(void) { return LOADER_LIBRARY_IDENTITY; }

LOADER_EXPORT int LoaderAdd(int a, int b) { return a + b; }
