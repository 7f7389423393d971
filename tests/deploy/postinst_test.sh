#!/usr/bin/env bash
# The package's postinst as dpkg runs it (as root, "configure"), in a mount namespace of its own
# whose /etc is a copy and whose /var/lib, /var/log and /run start empty, so the machine's users
# and directories are never touched: it makes the user quarnel and gives it /var/lib/quarnel,
# the store in it and /var/log/quarnel; when a link stands in the place of one of them, what the
# link leads to keeps its owner and mode, as a link the service user put there must gain it
# nothing. Exits 77 (skipped) where no mount namespace can be made.
set -euo pipefail
postinst=$(cd "$(dirname "$0")/../.." && pwd)/packaging/postinst

if [ "${1:-}" != --in-namespace ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "postinst_test: skipped: it needs root and a mount namespace" >&2
    exit 77
  fi
  exec unshare --mount --propagation private /bin/bash "$0" --in-namespace
fi

. "$(dirname "$0")/lib.sh"
cp -a /etc "$SCRATCH/etc"
mount --bind "$SCRATCH/etc" /etc
for Dir in /var/lib /var/log /run; do mount -t tmpfs -o mode=0755 tmpfs "$Dir"; done

owner() { stat -c '%U:%G %a' "$1"; }
as_quarnel() { setpriv --reuid=quarnel --regid=quarnel --clear-groups -- "$@"; }

# A new installation.
sh "$postinst" configure "" >"$SCRATCH/out" 2>&1 || { cat "$SCRATCH/out" >&2; fail "postinst failed"; }
getent passwd quarnel >/dev/null || fail "no user quarnel"
for Dir in /var/lib/quarnel /var/lib/quarnel/images /var/log/quarnel; do
  expect_eq "$Dir" "quarnel:quarnel 750" "$(owner "$Dir")"
done

# The service user replaces its store by a link to a directory of root's, then the package is
# upgraded.
mkdir -m 0700 /var/lib/root-only
as_quarnel rmdir /var/lib/quarnel/images
as_quarnel ln -s /var/lib/root-only /var/lib/quarnel/images
sh "$postinst" configure 1.0.0.0 >"$SCRATCH/out" 2>&1 || { cat "$SCRATCH/out" >&2; fail "postinst failed on the upgrade"; }
expect_eq "the directory the store's link leads to" "root:root 700" "$(owner /var/lib/root-only)"
expect_eq "the store's link" /var/lib/root-only "$(readlink /var/lib/quarnel/images)"

# A link in the place of the log directory is left as it is, with a warning.
mkdir -m 0700 /var/log/root-only
rm -r /var/log/quarnel
ln -s /var/log/root-only /var/log/quarnel
sh "$postinst" configure 1.0.0.0 >"$SCRATCH/out" 2>&1 || { cat "$SCRATCH/out" >&2; fail "postinst failed beside a log link"; }
expect_eq "the directory the log's link leads to" "root:root 700" "$(owner /var/log/root-only)"
grep -q '/var/log/quarnel is a symbolic link' "$SCRATCH/out" || fail "no warning about the link: $(cat "$SCRATCH/out")"

# A store that is gone is made again, by quarnel.
rm /var/lib/quarnel/images
sh "$postinst" configure 1.0.0.0 >"$SCRATCH/out" 2>&1 || { cat "$SCRATCH/out" >&2; fail "postinst failed"; }
expect_eq /var/lib/quarnel/images "quarnel:quarnel 750" "$(owner /var/lib/quarnel/images)"
echo "postinst_test: 1 passed, 0 failed"
