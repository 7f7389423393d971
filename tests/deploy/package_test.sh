#!/usr/bin/env bash
# The Debian package: built by scripts/package.sh, it holds exactly the expected files,
# lintian finds no error in it, its systemd unit verifies, and unpacked into a temporary root
# its host runs, loads the packaged module (store in /var/lib/quarnel) and serves.
. "$(dirname "$0")/lib.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

deb=$(QUARNEL_JOBS=${QUARNEL_JOBS:-2} "$source_dir/scripts/package.sh" 2>"$SCRATCH/package.log" | tail -n 1) ||
  { cat "$SCRATCH/package.log" >&2; fail "scripts/package.sh failed"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib="usr/lib/$multiarch/quarnel"

dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sed 's|^\./||' | sort >"$SCRATCH/files"
sort >"$SCRATCH/expected" <<EOF_FILES
etc/default/quarnel
etc/logrotate.d/quarnel
lib/systemd/system/quarnel.service
usr/bin/quarnel-host
$lib/libhostapi.so
$lib/libmime.so
$lib/librtl.so
$lib/modules/quarnel.so
usr/share/doc/quarnel/README.md
usr/share/doc/quarnel/changelog.gz
usr/share/doc/quarnel/copyright
usr/share/man/man1/quarnel-host.1.gz
EOF_FILES
diff -u "$SCRATCH/expected" "$SCRATCH/files" >&2 || fail "the package does not hold the expected files"
expect_eq "package name" quarnel "$(dpkg-deb -f "$deb" Package)"
expect_eq architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || fail "Depends lacks the shlibdeps result"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './conffiles' || fail "no conffiles"

lintian --fail-on error "$deb" >"$SCRATCH/lintian" 2>&1 || { cat "$SCRATCH/lintian" >&2; fail "lintian reports errors"; }
sed 's/^/  lintian: /' "$SCRATCH/lintian" >&2

root="$SCRATCH/root"
dpkg -x "$deb" "$root"
grep -aq '/var/lib/quarnel' "$root/$lib/modules/quarnel.so" || fail "the module's store is not /var/lib/quarnel"

# The unit as shipped, its ExecStart pointed at the unpacked host (verify wants the program).
sed "s|/usr/bin/quarnel-host|$root/usr/bin/quarnel-host|" "$root/lib/systemd/system/quarnel.service" \
  >"$SCRATCH/quarnel.service"
systemd-analyze verify "$SCRATCH/quarnel.service" 2>"$SCRATCH/verify" || { cat "$SCRATCH/verify" >&2; fail "systemd-analyze verify failed"; }
systemd-analyze security --offline=yes "$SCRATCH/quarnel.service" 2>&1 | tail -n 1 >&2

# The logrotate rule parses; its log directory and user pointed at what exists here.
mkdir -p "$SCRATCH/log" && echo line >"$SCRATCH/log/access.log"
sed -e "s|/var/log/quarnel|$SCRATCH/log|" -e "s|quarnel quarnel|root root|" \
  "$root/etc/logrotate.d/quarnel" >"$SCRATCH/logrotate.rule"
logrotate --debug --state "$SCRATCH/logrotate.state" "$SCRATCH/logrotate.rule" >"$SCRATCH/logrotate" 2>&1 ||
  { cat "$SCRATCH/logrotate" >&2; fail "logrotate refuses the rule"; }
! grep -qi 'error' "$SCRATCH/logrotate" || { cat "$SCRATCH/logrotate" >&2; fail "logrotate reports an error"; }

start_host env -u LD_LIBRARY_PATH "$root/usr/bin/quarnel-host"
grep -q "loaded module $root/$lib/modules/quarnel.so" "$SCRATCH/host.log" || fail "the host did not load the packaged module"
expect_eq "photo of an item" 404 "$(status "$HOST_URL/images/nothing-here/photo")"
grep -q '"error"' "$SCRATCH/body" || fail "the 404 is not the module's JSON answer"
stop_host
echo "package_test: 1 passed, 0 failed"
