#!/usr/bin/env bash
# shellcheck disable=SC2016,SC2034 # check runs single-quoted commands with eval, which read the variables
# openwrt_package_test.sh: the OpenWrt package's Makefile, read by GNU make as the SDK reads it
# (rules.mk, package.mk and cmake.mk here are small stand-ins with OpenWrt's install commands and
# BuildPackage's checks of TITLE, CATEGORY, SECTION and VERSION), and its install recipes run
# into two package trees from this build's `cmake --install`: the fields a feed's review and CI
# look at (version, release, licence and its file, maintainer, dependencies, the user, the
# conffiles, no download that cannot be checked) and the paths and modes of every file, the
# router needing only the package trafcast, the readers in trafcast-readers.
# Usage: bash tests/packaging/openwrt_package_test.sh BUILD_DIR   (exits 77 without make)
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
command -v make >/dev/null 2>&1 || skip "make is not installed"
SRC=$(cd "$(dirname "$0")/../.." && pwd)
PKG=$SRC/packaging/openwrt
make_tmpdir openwrt-package
SDK=$TMP/sdk
mkdir -p "$SDK/include" "$TMP/install"

cat >"$SDK/rules.mk" <<'MK'
INCLUDE_DIR:=$(TOPDIR)/include
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
CP:=cp -fpR
MK
cat >"$SDK/include/cmake.mk" <<'MK'
MK
cat >"$SDK/include/package.mk" <<'MK'
# BuildPackage as OpenWrt's checks it, then a target that prints the package's fields and one
# that runs its install recipe into $(TREES)/NAME.
all:
define fields
dump-$(1):
	@echo "Package: $(1)"
	@echo "Version: $(PKG_VERSION)-$(PKG_RELEASE)"
	@echo "Depends: $(DEPENDS)"
	@echo "Section: $(SECTION)"
	@echo "Category: $(CATEGORY)"
	@echo "Title: $(TITLE)"
	@echo "User: $(USERID)"
	@echo "Conffiles: $(strip $(Package/$(1)/conffiles))"
	@echo "Description: $(if $(Package/$(1)/description),yes,no)"
install-$(1):
	rm -rf $(TREES)/$(1) && mkdir -p $(TREES)/$(1)
	$$(call Package/$(1)/install,$(TREES)/$(1))
endef
define BuildPackage
  $(eval TITLE:=)$(eval CATEGORY:=)$(eval SECTION:=)$(eval DEPENDS:=)$(eval USERID:=)
  $(eval $(Package/$(1)))
  $(foreach f,TITLE CATEGORY SECTION PKG_VERSION,$(if $($(f)),,$(error Package/$(1) is missing the $(f) field)))
  $(eval $(call fields,$(1)))
endef
MK

# This build's programs as the SDK's `make install` leaves them.
DESTDIR=$TMP/install cmake --install "$BUILD" --prefix /usr >/dev/null 2>&1 ||
    { fail "cmake --install $BUILD failed"; finish; }
run_make() {
    make -s -C "$PKG" TOPDIR="$SDK" PKG_INSTALL_DIR="$TMP/install" TREES="$TMP/trees" "$@" 2>&1
}
var() { sed -n "s/^$1:=//p" "$PKG/Makefile"; }

echo "== the package's fields"
dump=$(run_make dump-trafcast dump-trafcast-readers)
version=$(sed -n 's/^project(trafcast VERSION \([0-9.]*\) .*/\1/p' "$SRC/CMakeLists.txt")
check "the Makefile reads, and both packages pass BuildPackage's checks" \
    eval '[[ $dump == *"Package: trafcast"*"Package: trafcast-readers"* ]] || { echo "$dump"; false; }'
check "PKG_VERSION is the project's version ($version); PKG_RELEASE a number from 1" \
    eval '[[ $(var PKG_VERSION) == "$version" && $(var PKG_RELEASE) =~ ^[1-9][0-9]*$ ]]'
check "the monitor: net, +libpcap +libstdcpp, its user and group 375, a description; /etc/config/trafcast a conffile" \
    is "$(echo "$dump" | sed -n '/^Package: trafcast$/,/^Description/p')" \
    "Package: trafcast
Version: $version-$(var PKG_RELEASE)
Depends: +libpcap +libstdcpp
Section: net
Category: Network
Title: Traffic monitor and short-term traffic predictor
User: trafcast=375:trafcast=375
Conffiles: /etc/config/trafcast
Description: yes"
check "the replay and readers: +libpcap +libstdcpp, no user, no conffile" \
    is "$(echo "$dump" | sed -n '/^Package: trafcast-readers$/,/^Description/p' | grep -E '^(Depends|User|Conffiles|Description)')" \
    "Depends: +libpcap +libstdcpp
User: 
Conffiles: 
Description: yes"
copyright=$SRC/$(var PKG_LICENSE_FILES)
check "the licence says what packaging/copyright does (no licence granted: Proprietary), its file is there" eval \
    'grep -q "all rights reserved" "$copyright" && is "$(var PKG_LICENSE)" Proprietary'
check "the maintainer is a name and an address, the Debian package's" eval \
    '[[ $(var PKG_MAINTAINER) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] &&
     is "$(var PKG_MAINTAINER)" "$(sed -n "s/^Maintainer: //p" "$SRC/packaging/control.in")"'
check "no download that cannot be checked: no PKG_HASH skip, no source URL without a hash; USE_SOURCE_DIR builds a checkout" \
    eval '! grep -q "^PKG_HASH:=skip" "$PKG/Makefile" &&
          { ! grep -q "^PKG_SOURCE_URL" "$PKG/Makefile" || grep -q "^PKG_\(MIRROR_\)\?HASH:=[0-9a-f]\{64\}$" "$PKG/Makefile"; } &&
          grep -q "USE_SOURCE_DIR" "$PKG/Makefile"'
check "without USE_SOURCE_DIR, preparing stops with a line saying what to give" eval \
    '(cd "$PKG" && make -s -f - TOPDIR="$SDK" prepare-check 2>&1 <<EOF
include Makefile
prepare-check: ; \$(Build/Prepare)
EOF
) | grep -q "give make USE_SOURCE_DIR=/path/to/trafcast"'
check "CMake builds no tests or benchmarks (no GoogleTest on a router), small" eval \
    'for o in TRAFCAST_TESTS=OFF TRAFCAST_BENCH=OFF TRAFCAST_SMALL=ON; do grep -q -- "-D$o" "$PKG/Makefile" || exit 1; done'

echo "== what each package installs"
out=$(run_make install-trafcast install-trafcast-readers) || fail "the install recipes failed: $out"
tree() { (cd "$TMP/trees/$1" && find . -type f -printf '%P %m\n' | LC_ALL=C sort); }
check "trafcast, all a router needs: the monitor in /usr/sbin, the init, its configuration (0600), capabilities and keep.d" \
    is "$(tree trafcast)" "etc/capabilities/trafcast.json 644
etc/config/trafcast 600
etc/init.d/trafcast 755
lib/upgrade/keep.d/trafcast 644
usr/sbin/trafcast 755"
check "trafcast-readers: trafcast-replay, trafcast-report and trafcast-forecast in /usr/bin" is "$(tree trafcast-readers)" \
    "usr/bin/trafcast-forecast 755
usr/bin/trafcast-replay 755
usr/bin/trafcast-report 755"
check "every file of files/ is installed, as it is" eval \
    'for f in trafcast.init:etc/init.d/trafcast trafcast.config:etc/config/trafcast \
              trafcast.capabilities.json:etc/capabilities/trafcast.json trafcast.keep:lib/upgrade/keep.d/trafcast; do
         cmp -s "$PKG/files/${f%%:*}" "$TMP/trees/trafcast/${f#*:}" || { echo "    ${f%%:*}"; exit 1; }; done;
     is "$(ls "$PKG/files" | wc -l)" 4'
check "the conffile is in the tree" test -f "$TMP/trees/trafcast/etc/config/trafcast"
init=$PKG/files/trafcast.init
check "the init names what the package installs: the monitor, the capabilities file" eval \
    'for v in PROG CAPABILITIES; do p=$(sed -n "s/^$v=//p" "$init"); test -f "$TMP/trees/trafcast$p" || { echo "    $v=$p"; exit 1; }; done'
check "keep.d keeps the history directory the init and the configuration default to" eval \
    'is "$(cat "$TMP/trees/trafcast/lib/upgrade/keep.d/trafcast")" "$(sed -n "s/^DEFAULT_HISTORY=//p" "$init")/" &&
     grep -q "^	option history .$(sed -n "s/^DEFAULT_HISTORY=//p" "$init")." "$PKG/files/trafcast.config"'
if command -v ldd >/dev/null 2>&1 && ldd "$TMP/install/usr/bin/trafcast" >/dev/null 2>&1; then
    check "the monitor and the replay link libpcap and libstdc++ (the DEPENDS), the readers libstdc++ and not libpcap" eval \
        'for p in trafcast trafcast-replay; do ldd "$TMP/install/usr/bin/$p" | grep -q libpcap && ldd "$TMP/install/usr/bin/$p" | grep -q libstdc++ || exit 1; done &&
         for r in trafcast-report trafcast-forecast; do ! ldd "$TMP/install/usr/bin/$r" | grep -q libpcap || exit 1; done'
fi

finish
