/* c++config.h: GCC's C++ configuration for glibc, less the POSIX clock waits that glibc has and
   musl 1.2.3 lacks; the library then waits as on any other C library. */
#include_next <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
