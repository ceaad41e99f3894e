/* ctype.h: musl's, plus glibc's character class bits, which the declarations of GCC's C++ locale
   facets name. Only the declarations need them: the programs use no C++ locale or stream. */
#include_next <ctype.h>
#ifndef TRAFCAST_MUSL_CTYPE_H
#define TRAFCAST_MUSL_CTYPE_H
#define TRAFCAST_ISBIT(bit) ((bit) < 8 ? ((1 << (bit)) << 8) : ((1 << (bit)) >> 8))
enum {
    _ISupper = TRAFCAST_ISBIT(0),
    _ISlower = TRAFCAST_ISBIT(1),
    _ISalpha = TRAFCAST_ISBIT(2),
    _ISdigit = TRAFCAST_ISBIT(3),
    _ISxdigit = TRAFCAST_ISBIT(4),
    _ISspace = TRAFCAST_ISBIT(5),
    _ISprint = TRAFCAST_ISBIT(6),
    _ISgraph = TRAFCAST_ISBIT(7),
    _ISblank = TRAFCAST_ISBIT(8),
    _IScntrl = TRAFCAST_ISBIT(9),
    _ISpunct = TRAFCAST_ISBIT(10),
    _ISalnum = TRAFCAST_ISBIT(11)
};
#endif
