#pragma once
// Marks the functions that libkps.so exports. Symbols are hidden by default; only declarations
// carrying KPS_EXPORT (with C linkage) become visible, and api/kps.map keeps the list closed.

#ifndef KPS_EXPORT
#if defined(__GNUC__)
#define KPS_EXPORT __attribute__((visibility("default")))
#else
#define KPS_EXPORT
#endif
#endif
