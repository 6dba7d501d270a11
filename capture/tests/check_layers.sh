#!/usr/bin/env bash
# The capture library's layers, lowest first: a file includes headers of its
# own folder and of lower layers only (folders on one line are peers and do
# not include each other).
# Usage: check_layers.sh CAPTURE_SRC_DIR
set -euo pipefail
src=$1
layers=("common" "disk image" "link" "channel" "manager" "encode" "exports")
declare -A rank
for i in "${!layers[@]}"; do
  for l in ${layers[$i]}; do rank[$l]=$i; done
done
failures=0
for dir in "$src"/*/; do
  own=$(basename "$dir")
  if [[ -z ${rank[$own]:-} ]]; then
    echo "capture/src/$own is in no layer"
    failures=$((failures + 1))
    continue
  fi
  while IFS=: read -r file line inc; do
    folder=${inc%%/*}
    if [[ $inc != */* ]]; then
      echo "$file:$line: \"$inc\" names no layer folder"
    elif [[ -z ${rank[$folder]:-} ]]; then
      continue  # not the library's own (platform/...)
    elif [[ $folder == "$own" ]] || ((rank[$folder] < rank[$own])); then
      continue
    else
      echo "$file:$line: $own includes \"$inc\" of a layer not below it"
    fi
    failures=$((failures + 1))
  done < <(grep -Ho -n '^#include "[^"]*"' "$dir"* | sed 's/#include "\(.*\)"$/\1/' | grep -v ':r4400\.h$')
done
if ((failures > 0)); then
  echo "check_layers: $failures includes against the layers"
  exit 1
fi
echo "the layers hold"
