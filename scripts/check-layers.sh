#!/usr/bin/env bash
# Fails when a file under src/ includes a file of a layer above its own, or
# names one of ours without its layer folder. The layers, bottom first, are
# the folders of src/; the README's layout table lists them in this order.
set -euo pipefail
cd "$(dirname "$0")/../src"
layers=(core crypto platform protocol vault server messaging bridge ui app)
rank() { local i; for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done; echo -1; }
status=0
for dir in */; do
  dir=${dir%/}
  own=$(rank "$dir")
  if (( own < 0 )); then echo "src/$dir: a folder that is no layer"; status=1; continue; fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$text")
    if [[ $target != */* ]]; then
      echo "$file:$line: \"$target\" without its layer folder"; status=1; continue
    fi
    theirs=$(rank "${target%%/*}")
    if (( theirs < 0 || theirs > own )); then
      echo "$file:$line: $dir includes $target, a layer above it"; status=1
    fi
  done < <(grep -Hn '^#include "' "$dir"/* || true)
done
(( status == 0 )) && echo "layers: no include runs up"
exit "$status"
