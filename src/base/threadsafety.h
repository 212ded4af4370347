#pragma once

// Lock contracts written into declarations. Clang checks them with -Wthread-safety; for other
// compilers they are documentation only.
#if defined(__clang__)
#define TH_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define TH_REQUIRES(...)
#endif
