#!/bin/sh
# Stands in for a browser in application mode. Writes its process id and then
# its arguments, one a line, to the file named by $ZIVRA_FAKE_BROWSER_ARGS
# (whole, by a rename, so a reader never sees half of it), and stays alive
# until killed, as a browser window stays open until the user closes it.
PATH=/usr/bin:/bin
out=${ZIVRA_FAKE_BROWSER_ARGS:?}
{ echo "$$"; printf '%s\n' "$@"; } > "$out.tmp" && mv "$out.tmp" "$out"
exec sleep 100000
