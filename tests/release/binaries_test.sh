#!/usr/bin/env bash
# binaries_test.sh: what cmake --install leaves of the four programs. Outside Debug builds they
# are installed stripped (no symbol table, no debugging sections) even without --strip; in a
# static router build (TRAFCAST_STATIC) each is a static executable for the build's processor,
# and it runs there (under qemu-user in a cross build).
# Usage: bash tests/release/binaries_test.sh BUILD_DIR

# The checks are strings run by eval: their variables expand then, not where they are written.
# shellcheck disable=SC2016,SC2034
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
command -v cmake >/dev/null 2>&1 || skip "cmake is not installed"
command -v readelf >/dev/null 2>&1 || skip "readelf (binutils) is not installed"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt" | head -n 1; }

make_tmpdir binaries
P=$TMP/prefix
cmake --install "$BUILD" --prefix "$P" >"$TMP/install.log" 2>&1 ||
    { cat "$TMP/install.log"; echo "FAILED: cmake --install"; exit 1; }
programs=(trafcast trafcast-replay trafcast-report trafcast-plot trafcast-forecast)

build_type=$(cache CMAKE_BUILD_TYPE)
echo "installed without --strip (build type ${build_type:-none})"
for prog in "${programs[@]}"; do
    bin=$P/bin/$prog
    sections=$(readelf -SW "$bin" 2>/dev/null | grep -oE '\.(symtab|debug_[a-z_]+)' | sort -u |
        tr '\n' ' ')
    if [ "$build_type" = Debug ]; then
        check "$prog keeps its symbols in a Debug build" test -n "$sections"
    else
        check "$prog has no symbol table or debugging sections${sections:+ (has $sections)}" \
            test -z "$sections"
    fi
done

if [ "$(cache TRAFCAST_STATIC)" != ON ]; then
    # The monitor and the replay write through the C library alone: C++ streams would bring
    # their locale code into every static router build (hundreds of kilobytes).
    if command -v nm >/dev/null 2>&1; then
        for prog in trafcast trafcast-replay; do
            streams=$(nm -D -C "$P/bin/$prog" 2>/dev/null | grep -E 'ios_base|basic_[a-z]*stream|std::locale' | head -n 3)
            check "$prog links no C++ streams${streams:+ (has: $streams)}" test -z "$streams"
        done
    fi
    finish
fi

# The processor the toolchain file names, as readelf reports it.
toolchain=$(basename "$(cache CMAKE_TOOLCHAIN_FILE)" .cmake)
case $toolchain in
    armhf) machine=ARM class=ELF32 data=little ;;
    arm64) machine=AArch64 class=ELF64 data=little ;;
    mipsel) machine="MIPS R3000" class=ELF32 data=little ;;
    mips) machine="MIPS R3000" class=ELF32 data=big ;;
    *) machine="X86-64" class=ELF64 data=little ;;
esac
echo "static build for $machine ($class, $data endian)"
for prog in "${programs[@]}"; do
    bin=$P/bin/$prog
    header=$(readelf -h "$bin")
    check "$prog is an $class $data-endian executable for $machine" eval \
        'grep -q "Class: *$class" <<<"$header" && grep -q "Data:.*$data endian" <<<"$header" &&
         grep -q "Machine:.*$machine" <<<"$header" && grep -q "Type: *EXEC" <<<"$header"'
    check "$prog has no interpreter and no dynamic section (statically linked)" eval \
        '! readelf -lW "$bin" | grep -qE "^ +(INTERP|DYNAMIC) "'
    if command -v file >/dev/null 2>&1; then
        check "file(1) calls $prog statically linked" \
            eval 'file -b "$bin" | grep -q "statically linked"'
    fi
done
replay=$(program trafcast-replay) || exit 1
check "the built trafcast-replay runs here: --help, exit 0, its usage line" eval \
    '"$replay" --help 2>&1 | grep -q "^usage: trafcast-replay"'

finish
