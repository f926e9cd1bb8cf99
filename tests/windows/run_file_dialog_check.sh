#!/usr/bin/env bash
# Drives the Windows program's file dialogs under Wine on a virtual display,
# as a user would: xdotool finds each dialog by its title, types a name or
# presses Return or Escape, and the dialog's answer (file_dialog_check.exe
# prints it) must be that file, the suggested one, or nothing.
#
#   tests/windows/run_file_dialog_check.sh WINDOWS_BUILD_DIR
#
# Runs in the Wine prefix of $WINEPREFIX. Needs Xvfb and xdotool; without
# them it says so and fails.
set -euo pipefail

dir=$(cd "$1" && pwd)
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "file dialogs: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody uses: Xvfb refuses one that is taken.
for attempt in 1 2 3 4 5; do
  number=$((200 + RANDOM % 700))
  [ -e "/tmp/.X11-unix/X$number" ] && continue
  Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=":$number"
  for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break 2; sleep 0.1; done
  kill "$xvfb" 2>/dev/null || true
  xvfb=
done
[ -n "$xvfb" ] || { echo "file dialogs: no virtual display" >&2; exit 1; }

folder=$work/downloads
mkdir -p "$folder"
echo "to send" >"$folder/pick-me.txt"
# Wine shows the Linux root as drive Z:.
windows_folder="Z:${folder//\//\\}"

# Shows a dialog (the arguments after the title and the keys), waits for its
# window, sends the keys (xdotool steps, split at "|") and prints the
# dialog's answer.
drive() {
  local title=$1 keys=$2
  shift 2
  "$wine" "$dir/file_dialog_check.exe" "$@" >"$work/answer" 2>/dev/null &
  local pid=$! id
  id=$(timeout 90 xdotool search --sync --onlyvisible --name "^$title\$" 2>/dev/null | head -1 || true)
  # Keys sent while the dialog still fills its folder view (slow on Wine's
  # first start) may be lost: while it stays open they are sent again.
  for attempt in 1 2 3; do
    [ -n "$id" ] && kill -0 "$pid" 2>/dev/null || break
    sleep $((attempt * 2))
    xdotool windowfocus --sync "$id" 2>/dev/null || true
    # One xdotool run per step: "type" would type the steps after it.
    local step
    IFS='|' read -ra steps <<<"$keys"
    for step in "${steps[@]}"; do
      # shellcheck disable=SC2086
      xdotool $step 2>/dev/null || true
    done
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  tr -d '\r' <"$work/answer"
}

failed=0
expect() {
  if [ "$2" = "$3" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: got \"$2\", expected \"$3\""
    failed=1
  fi
}

expect "a file picked by name is the answer" \
  "$(drive "Выберите файл" "type --delay 30 pick-me.txt|key Return" open "$windows_folder")" \
  "chosen $windows_folder\\pick-me.txt"
expect "a cancelled pick answers nothing" \
  "$(drive "Выберите файл" "key Escape" open "$windows_folder")" \
  "chosen "
expect "the save dialog offers the suggested name in the downloads folder" \
  "$(drive "Сохранить файл" "key Return" save "$windows_folder" "отчёт.pdf")" \
  "chosen $windows_folder\\отчёт.pdf"
expect "a cancelled save answers nothing" \
  "$(drive "Сохранить файл" "key Escape" save "$windows_folder" "отчёт.pdf")" \
  "chosen "
# Saving over a file that exists asks first: a second window, the question,
# stands over the dialog.
"$wine" "$dir/file_dialog_check.exe" save "$windows_folder" pick-me.txt >/dev/null 2>&1 &
pid=$!
id=$(timeout 90 xdotool search --sync --onlyvisible --name "^Сохранить файл\$" 2>/dev/null | head -1 || true)
asked=0
for attempt in 1 2 3; do
  [ -n "$id" ] || break
  sleep $((attempt * 2))
  xdotool windowfocus --sync "$id" 2>/dev/null || true
  xdotool key Return 2>/dev/null || true
  sleep 2
  asked=$(xdotool search --onlyvisible --name "^Сохранить файл\$" 2>/dev/null | wc -l)
  [ "$asked" -ge 2 ] && break
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
expect "saving over an existing file asks first" "$([ "$asked" -ge 2 ] && echo asked || echo "not asked")" asked
exit "$failed"
