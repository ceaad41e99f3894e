/* locale.h: musl's, plus glibc's name of the locale type, which GCC's C++ headers declare with. */
#include_next <locale.h>
#ifndef TRAFCAST_MUSL_LOCALE_H
#define TRAFCAST_MUSL_LOCALE_H
typedef locale_t __locale_t;
#endif
