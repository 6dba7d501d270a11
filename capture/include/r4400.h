// The capture board library's C interface (libR4400.so). Every function
// returns 0 for success and 1 for failure unless said otherwise.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
