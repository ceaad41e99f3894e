// vocabulary: lists the options of every program as accounting/vocabulary.h holds them, one
// line each, "PROGRAM OPTION VALUE" (VALUE "-" for a flag), for the tests that check the help
// texts, the manual pages and scripts/run against the table.
#include <cstdio>

#include "accounting/vocabulary.h"

int main() {
    for (std::size_t p = 0; p < trafcast::program_count; ++p)
        for (const trafcast::word& w : trafcast::vocabulary)
            if (w.programs & (1u << p))
                std::printf("%s %s %s\n", trafcast::program_names[p], w.name,
                            w.value ? w.value : "-");
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
