/* compat.c: the few glibc symbols that GCC's static C++ library and unwinder (built for glibc)
   refer to, made from what musl has, for the programs linked statically against musl. */
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>

/* Not 0 would let the C++ library skip atomic reference counts: never claimed here. */
char __libc_single_threaded = 0;

uint32_t arc4random(void);
uint32_t arc4random(void) {
    uint32_t value = 0;
    while (getrandom(&value, sizeof value, 0) != (ssize_t)sizeof value) {
    }
    return value;
}

/* glibc's answer to "which loaded object holds this address, and where are its unwind tables":
   the unwinder asks it when an exception is thrown. The layout is glibc's for the processors
   built here (no data base, no table count: ARM's unwinder asks musl's own function instead). */
struct dl_find_object {
    unsigned long long dlfo_flags;
    void* dlfo_map_start;
    void* dlfo_map_end;
    void* dlfo_link_map;
    void* dlfo_eh_frame;
    unsigned long long dlfo_reserved[7];
};

struct find_state {
    uintptr_t pc;
    struct dl_find_object* result;
};

static int find_in_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct find_state* state = data;
    uintptr_t low = UINTPTR_MAX, high = 0;
    void* eh_frame = NULL;
    int holds = 0;
    for (size_t i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        uintptr_t start = (uintptr_t)info->dlpi_addr + (uintptr_t)ph->p_vaddr;
        if (ph->p_type == PT_LOAD) {
            uintptr_t end = start + (uintptr_t)ph->p_memsz;
            if (start < low) low = start;
            if (end > high) high = end;
            if (state->pc >= start && state->pc < end) holds = 1;
        } else if (ph->p_type == PT_GNU_EH_FRAME) {
            eh_frame = (void*)start;
        }
    }
    if (!holds) return 0;
    state->result->dlfo_flags = 0;
    state->result->dlfo_map_start = (void*)low;
    state->result->dlfo_map_end = (void*)high;
    state->result->dlfo_link_map = NULL;
    state->result->dlfo_eh_frame = eh_frame;
    return 1;
}

int _dl_find_object(void* pc, struct dl_find_object* result);
int _dl_find_object(void* pc, struct dl_find_object* result) {
    struct find_state state = {(uintptr_t)pc, result};
    return dl_iterate_phdr(find_in_object, &state) ? 0 : -1;
}
