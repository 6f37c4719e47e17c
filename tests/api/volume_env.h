// Forwards to the shared test support (tests/support/volume_support.h):
// moxfs_test::volume_env, one API and one tree on the real test volume for a
// whole test binary, with listings that fail loudly and a watchdog.
#ifndef MOXFS_TESTS_API_VOLUME_ENV_H
#define MOXFS_TESTS_API_VOLUME_ENV_H

#include "volume_support.h"

#endif
