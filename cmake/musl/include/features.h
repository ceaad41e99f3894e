/* features.h: musl's, plus the glibc version test that GCC's C++ headers (built for glibc) use.
   They are read as for a glibc of 2.34 or later, whose choices musl shares. */
#include_next <features.h>
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(maj, min) ((maj) < 2 || ((maj) == 2 && (min) <= 34))
#endif
