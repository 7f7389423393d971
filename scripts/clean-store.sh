#!/usr/bin/env bash
# Removes what interrupted saves can leave in a photo store. A save writes its file without a
# name and names it only once it is complete, so a crash leaves nothing in the usual case; on a
# file system without anonymous files (or in the instant between naming and renaming) it leaves
# a temporary file named ".<final name>.<8 letters or digits>.tmp", in a side folder of the
# final file's folder (.saves/0 to .saves/F; beside the final file in the instant between naming
# and renaming). This script removes those and touches nothing else: only regular files (not
# links, not directories) directly in DIR, in one of the thumbnail folders of its folder
# "thumbnails" (w followed by the width, such as thumbnails/w320), or in a side folder of either,
# whose whole name has that form and that were last written more than MINUTES ago (default 60),
# so a save still under way is left alone. DIR itself may be a link to the store; links inside it
# are never followed. It prints each path it removes.
#
#   scripts/clean-store.sh [--dry-run] DIR [MINUTES]
#
# For example, from cron or a systemd timer: scripts/clean-store.sh /srv/quarnel/images
set -euo pipefail

DRY_RUN=false
if [[ ${1:-} == --dry-run ]]; then
  DRY_RUN=true
  shift
fi
DIR=${1:?usage: clean-store.sh [--dry-run] DIR [MINUTES]}
MINUTES=${2:-60}
[[ $MINUTES =~ ^[0-9]+$ ]] || { echo "clean-store: MINUTES must be a whole number, not '$MINUTES'" >&2; exit 2; }
[[ -d $DIR ]] || { echo "clean-store: $DIR is not a directory" >&2; exit 2; }
[[ $DIR == / ]] || DIR=${DIR%/}
# find takes an argument that starts with "-", "!" or "(" as part of its expression: with "./"
# in front, a relative DIR is always a path.
[[ $DIR == /* ]] || DIR=./$DIR

PATTERN='^\..+\.[A-Za-z0-9]{8}\.tmp$'
# Where such a file may lie, below DIR: DIR itself, a thumbnail folder, or a side folder of either.
FOLDERS='^(/thumbnails/w[0-9]+)?(/\.saves/[0-9A-F])?$'
while IFS= read -r -d '' Path; do
  Name=${Path##*/}
  [[ $Name =~ $PATTERN ]] || continue
  Folder=${Path%/*}
  [[ ${Folder#"${DIR%/}"} =~ $FOLDERS ]] || continue
  if $DRY_RUN; then
    echo "would remove $Path"
  else
    rm -f -- "$Path"
    echo "removed $Path"
  fi
done < <(find -H "$DIR" -mindepth 1 -maxdepth 5 -type f -name '.*.tmp' -mmin "+$MINUTES" -print0)
