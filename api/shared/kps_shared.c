/* Anchor source of libkps.so: the exported functions come from the whole-archived subsystem
 * libraries; this file only gives the shared-library target a source of its own. */
typedef int kps_shared_anchor_unused;
