# Attaching shows the session's terminal exactly as tmux shows the same
# program run in it directly (tmux is the oracle): a scroll region, the
# alternate screen and its modes, a pending wrap, line drawing and tab stops,
# every attribute with palette colours kept as indices, the saved cursor,
# re-attached from a fresh pane and from one of another size; vim re-attached
# and quit; detaching gives the user's terminal back clean; every terminal
# request is answered once; nothing but what draws the screen reaches the
# user's terminal (no clipboard writes, titles or window operations).
source "$(dirname "$0")/lib.bash"
FL="$BUILD/ferrowlight"
H="$TMP_ROOT/home"
D="$TMP_ROOT/d"
mkdir -p "$H" "$D"
T="rep$$"
TM=(tmux -L "$T" -f /dev/null)
cleanup_hooks+=('"${TM[@]}" kill-server 2>/dev/null')

"$FL" --home "$H" start >/dev/null 2>"$TMP_ROOT/daemon.err" &
DAEMON=$!
cleanup_hooks+=('kill $DAEMON 2>/dev/null; wait $DAEMON 2>/dev/null')
wait_for 30 "the daemon socket" test -S "$H/sock"

SHELL_CMD="env -i PATH=/usr/bin:/bin HOME=$TMP_ROOT TERM=xterm-256color bash --norc --noprofile"
"${TM[@]}" new-session -d -s main -x 80 -y 24 "sleep 3600"

FLAGS='#{alternate_on} cur#{cursor_flag} kp#{keypad_flag} kc#{keypad_cursor_flag} ma#{mouse_any_flag} mb#{mouse_button_flag} ms#{mouse_standard_flag} sgr#{mouse_sgr_flag} utf#{mouse_utf8_flag} ins#{insert_flag} org#{origin_flag} wrap#{wrap_flag} region#{scroll_region_upper}-#{scroll_region_lower} at#{cursor_x},#{cursor_y}'
flags() { "${TM[@]}" display -p -t "$1" "$FLAGS"; }
# The visible text (with its attributes when STYLED is set); our repaint
# writes line drawing as the Unicode glyphs, the program wrote it as the
# VT100 letters.
STYLED=
JOINED=
screen() {
  "${TM[@]}" capture-pane -p ${STYLED:+-e} ${JOINED:+-J} -t "$1" | sed 's/─/q/g; s/┌/l/g; s/┐/k/g; s/└/m/g; s/┘/j/g; s/│/x/g; s/[[:space:]]*$//' |
    if [ -n "$STYLED" ]; then /usr/bin/python3 "$(dirname "$0")/helpers/styled_cells.py"; else cat; fi
}
state() { screen "$1"; flags "$1"; }

# window <name> <WxH> <command>: a fresh pane of that size running it.
window() {
  "${TM[@]}" new-window -d -t main -n "$1" "$3"
  "${TM[@]}" resize-window -t "main:$1" -x "${2%x*}" -y "${2#*x}"
}
same() {
  local what=$1 a=$2 b=$3
  [ "$a" = "$b" ] || fail "$what differs from tmux:
--- tmux
$a
--- ours
$b"
}
# The program runs phase by phase: it touches $D/<tag>.<n> when phase n is
# written and waits for a key before the next.
phase_done() { test -e "$D/$1.$2"; }
# attach_pane <name> <WxH> <session>: our client attached in a fresh pane.
attach_pane() {
  window "$1" "$2" "$SHELL_CMD"
  wait_for 30 "the shell of $1" repainted "$1" bash
  "${TM[@]}" send-keys -t "main:$1" "exec $FL --home $H attach $3 2>$TMP_ROOT/$1.err" Enter
}
repainted() { screen "main:$1" | grep -qF -- "$2"; }
states_equal() { [ "$(state "main:$1")" = "$(state "main:$2")" ]; }
# settle <oracle> <ours> <what>: waits a little for the two to agree, then compares.
settle() {
  local deadline=$((SECONDS + 5))
  until states_equal "$1" "$2" || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  same "$3" "$(state "main:$1")" "$(state "main:$2")"
}

# check_program <tag> <script> <marker> <WxH of the re-attach> [styled]: the oracle
# runs the script in a pane of 80x24 (resized to WxH); ours runs it as a
# session of 80x24, attached once, detached, and attached again from a
# fresh pane of WxH. Both are compared after the first phase and after the
# program wrote its second.
check_program() {
  local tag=$1 script=$2 marker=$3 size=$4
  STYLED=${5:-}
  printf '%s\n' "$script" >"$D/$tag.sh"
  window "o-$tag" 80x24 "TAG=o-$tag D=$D bash $D/$tag.sh"
  wait_for 30 "the oracle's $tag" phase_done "o-$tag" 1
  [ "$size" = 80x24 ] || "${TM[@]}" resize-window -t "main:o-$tag" -x "${size%x*}" -y "${size#*x}"

  local id
  id=$("$FL" --home "$H" new --cols 80 --rows 24 -- env TAG="s-$tag" D="$D" TERM=xterm-256color bash "$D/$tag.sh")
  wait_for 30 "the session's $tag" phase_done "s-$tag" 1
  attach_pane "a-$tag" 80x24 "$id"
  wait_for 30 "the first paint of $tag" repainted "a-$tag" "$marker"
  "${TM[@]}" send-keys -t "main:a-$tag" C-]
  wait_for 30 "the detach of $tag" grep -qF "detached" "$TMP_ROOT/a-$tag.err"

  attach_pane "b-$tag" "$size" "$id"
  wait_for 30 "the repaint of $tag" repainted "b-$tag" "$marker"
  # The session takes the pane's size and is painted again at it.
  wait_for 30 "the session at $size" sh -c "'$FL' --home '$H' ls | grep -Eq '^$id +running +$size '"
  settle "o-$tag" "b-$tag" "$tag after the re-attach"

  "${TM[@]}" send-keys -t "main:o-$tag" g
  "${TM[@]}" send-keys -t "main:b-$tag" g
  wait_for 30 "the oracle's second phase of $tag" phase_done "o-$tag" 2
  wait_for 30 "the session's second phase of $tag" phase_done "s-$tag" 2
  settle "o-$tag" "b-$tag" "$tag after more output"
  "${TM[@]}" send-keys -t "main:b-$tag" C-]
  wait_for 30 "the last detach of $tag" grep -qF "detached" "$TMP_ROOT/b-$tag.err"
  "$FL" --home "$H" kill "$id" >/dev/null 2>&1 || true
  STYLED=
}

REGION='printf "\e[2J\e[1;1Hheader\e[24;1Hfooter\e[2;23r\e[23;1H"
for i in 1 2 3 4 5; do printf "line %s\r\n" $i; done
printf "line 6"; touch "$D/$TAG.1"; read -rsn1 k
for i in $(seq 1 40); do printf "\r\nmore %s" $i; done
touch "$D/$TAG.2"; read -rsn1 k'
check_program region "$REGION" "line 6" 80x24
check_program region-size "$REGION" "line 6" 100x30

check_program alternate 'printf "shell line\r\n"
printf "\e[?1049h\e[?1h\e=\e[?2004h\e[?1000h\e[?1006h\e[H\e[2J~\r\n~ file\e[1;3H"
touch "$D/$TAG.1"; read -rsn1 k
printf "\e[?1049l\e[?1l\e>\e[?2004l\e[?1000l\e[?1006lafter\r\n"
touch "$D/$TAG.2"; read -rsn1 k' "~ file" 80x24

check_program wrap 'printf "top\r\n%080d" 0; touch "$D/$TAG.1"; read -rsn1 k
printf "Y"; touch "$D/$TAG.2"; read -rsn1 k' "000000" 80x24

check_program wrap-origin 'printf "\e[3;10r\e[?6h\e[8;1H%080d" 0; touch "$D/$TAG.1"; read -rsn1 k
printf "W\r\nV\r\nU"; touch "$D/$TAG.2"; read -rsn1 k' "000000" 80x24

# Lines that wrap, one of them where a wide character found no room: the
# user's terminal wraps them itself, so text copied from it (capture-pane
# -J) has the program's lines.
JOINED=1 check_program wrapped 'printf "%s\r\n" "$(printf "w%.0s" $(seq 1 150))"
printf "%s\xe6\xbc\xa2end\r\n" "$(printf "B%.0s" $(seq 1 79))"
printf "ready"; touch "$D/$TAG.1"; read -rsn1 k
printf " more"; touch "$D/$TAG.2"; read -rsn1 k' "ready" 80x24

check_program drawing 'printf "\e(0lqqk\e[3g\e[1;5H\eH\e[1;20H\eH\e[2;1H"; touch "$D/$TAG.1"; read -rsn1 k
printf "\tq\tqx\r\nmqqj\e(B done"; touch "$D/$TAG.2"; read -rsn1 k' "lqqk" 80x24

# Every attribute, colours as the program chose them (a palette colour
# stays an index, so the user's theme applies), concealed text concealed;
# the cursor saved before the detach is the one restored after it, with its
# pen.
ATTRS='printf "\e[2J\e[H\e[31mred\e[0m \e[38;5;208mindexed\e[0m \e[48;5;19mbg\e[0m \e[8msecret\e[0m"
printf " \e[4:3;58;5;196mcurly\e[0m \e[4:3;58:2::1:2:3mrgbline\e[0m \e[5mblink\e[0m \e[53mover\e[0m"
printf " \e[91;102mbright\e[0m \e[38;2;1;2;3mrgb\e[0m \e[1;2;3;7;9mall\e[0m\r\n"
printf "\e[10;5H\e[1;32m\e7\e[0m\e[12;1Hprompt"; touch "$D/$TAG.1"; read -rsn1 k
printf "\e8saved\e[0m"; touch "$D/$TAG.2"; read -rsn1 k'
check_program attrs "$ATTRS" "prompt" 80x24 styled
check_program attrs-size "$ATTRS" "prompt" 100x30 styled

# What reaches the user's terminal, byte for byte (tmux hands the pane's
# output to pipe-pane): only what draws the session's screen. Each case is
# written between two markers; a hyperlink may pass and is repainted on the
# re-attach and closed on the detach.
PT='printf "ready"; touch "$D/$TAG.1"; read -rsn1 k
printf "<<52>>\e]52;c;aGVsbG8=\a<</52>>"
printf "<<2>>\e]2;evil title\a<</2>>"
printf "<<8>>\e]8;;https://example.com/x\e\\\\link\e]8;;\e\\\\<</8>>"
printf "<<8t>>\e[8;10;10t<</8t>>"
printf "<<4t>>\e[4;100;100t<</4t>>"
printf "\r\n<<cr52>>\e\r]52;c;QllQQVNTLUNMSVBCT0FSRA==\a<</cr52>>"
printf "<<cr2>>\e\r]2;TITLE\a<</cr2>>"
printf "<<nul52>>\e\0]52;c;eA==\a<</nul52>>"
printf "<<del52>>\e\x7f]52;c;eA==\a<</del52>>"
printf "<<c0t>>\e[8;10;10\rt<</c0t>>"
printf "<<c1osc>>\xc2\x9d52;c;eA==\a<</c1osc>>"
printf "<<c1csi>>\xc2\x9b8;10;10t<</c1csi>>"
printf "<<crda>>\e\r[>c<</crda>>"
printf "<<modkeys>>\e[>4;2m<</modkeys>>"
printf "<<kitty>>\e[>1u\e[=5;1u<</kitty>>"
printf "<<sync>>\e[?2026h<</sync>>"
printf "<<mouse>>\e[?9h\e[?1001h\e[?1016h<</mouse>>"
printf "<<screen>>\e[?5h\e[?1007h<</screen>>"
IFS= read -rs -d c -t 10 answer  # the session answered the DA2 request above
printf "\r\n"
printf "\e]8;;https://example.com/open\e\\\\still open"
touch "$D/$TAG.2"; read -rsn1 k'
printf '%s\n' "$PT" >"$D/pt.sh"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- env TAG=s-pt D="$D" bash "$D/pt.sh")
wait_for 30 "the pass-through program" phase_done s-pt 1
attach_pane a-pt 80x24 "$ID"
wait_for 30 "the pass-through program painted" repainted a-pt ready
TITLE_BEFORE=$("${TM[@]}" display -p -t main:a-pt '#{pane_title}')
"${TM[@]}" pipe-pane -O -t main:a-pt "cat >$D/a-pt.bytes"
"${TM[@]}" send-keys -t main:a-pt g
wait_for 30 "the pass-through output" grep -qF "still open" "$D/a-pt.bytes"
received() {
  /usr/bin/python3 - "$D/a-pt.bytes" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
tag = sys.argv[2].encode()
start, end = b"<<" + tag + b">>", b"<</" + tag + b">>"
a = data.find(start)
b = data.find(end, a)
if a < 0 or b < 0:
    sys.exit("no markers for " + sys.argv[2])
sys.stdout.write(repr(data[a + len(start):b]))
PY
}
while IFS='|' read -r tag want; do
  same "what the terminal received of $tag" "$want" "$(received "$tag")"
done <<'CASES'
52|b''
2|b''
8|b'\x1b]8;;https://example.com/x\x1b\\link\x1b]8;;\x1b\\'
8t|b''
4t|b''
cr52|b'\r'
cr2|b'\r'
nul52|b''
del52|b''
c0t|b'\r'
c1osc|b''
c1csi|b''
crda|b'\r'
modkeys|b''
kitty|b''
sync|b''
mouse|b''
screen|b''
CASES
same "the pane's title" "$TITLE_BEFORE" "$("${TM[@]}" display -p -t main:a-pt '#{pane_title}')"
same "the pane's size" "80x24" "$("${TM[@]}" display -p -t main:a-pt '#{pane_width}x#{pane_height}')"
"${TM[@]}" send-keys -t main:a-pt C-]
wait_for 30 "the pass-through detach" grep -qF detached "$TMP_ROOT/a-pt.err"
link_closed() {
  /usr/bin/python3 - "$D/$1.bytes" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
opened = data.rfind(b"\x1b]8;;https://example.com/open")
sys.exit(0 if opened >= 0 and data.find(b"\x1b]8;;\x1b\\", opened) > opened else 1)
PY
}
wait_for 10 "the open link closed on the detach" link_closed a-pt
"${TM[@]}" pipe-pane -t main:a-pt 2>/dev/null || true  # the pane ends with its client
# A fresh pane gets the link back with the repaint.
window b-pt 80x24 "$SHELL_CMD"
wait_for 30 "the shell of b-pt" repainted b-pt bash
"${TM[@]}" pipe-pane -O -t main:b-pt "cat >$D/b-pt.bytes"
"${TM[@]}" send-keys -t main:b-pt "exec $FL --home $H attach $ID 2>$TMP_ROOT/b-pt.err" Enter
wait_for 30 "the pass-through repaint" repainted b-pt "still open"
link_repainted() { grep -qaF $'\e]8;;https://example.com/x\e\\link' "$D/b-pt.bytes"; }
wait_for 10 "the link repainted" link_repainted
# The link the program left open goes on after the repaint.
link_reopened() {
  /usr/bin/python3 - "$D/b-pt.bytes" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if data.rfind(b"\x1b]8;;https://example.com/open\x1b\\") > data.rfind(b"still open") >= 0 else 1)
PY
}
wait_for 10 "the open link opened again after the repaint" link_reopened
"${TM[@]}" send-keys -t main:b-pt C-]
wait_for 30 "the second pass-through detach" grep -qF detached "$TMP_ROOT/b-pt.err"
wait_for 10 "the open link closed on the second detach" link_closed b-pt
"${TM[@]}" pipe-pane -t main:b-pt 2>/dev/null || true  # the pane ends with its client
"$FL" --home "$H" kill "$ID" >/dev/null 2>&1 || true

# Modes after a re-attach, by what the program receives: keys in
# application cursor mode and a bracketed paste.
MODES='printf "\e[?1h\e=\e[?2004hready"; touch "$D/$TAG.1"
IFS= read -r -s -d Z data; printf "%q" "$data" >"$D/$TAG.keys"; touch "$D/$TAG.2"; read -rsn1 k'
printf '%s\n' "$MODES" >"$D/modes.sh"
window o-modes 80x24 "TAG=o-modes D=$D bash $D/modes.sh"
wait_for 30 "the oracle's modes" phase_done o-modes 1
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- env TAG=s-modes D="$D" bash "$D/modes.sh")
wait_for 30 "the session's modes" phase_done s-modes 1
attach_pane a-modes 80x24 "$ID"
wait_for 30 "the modes program painted" repainted a-modes ready
same "modes after attach" "$(flags main:o-modes)" "$(flags main:a-modes)"
# Once painted, the client hands the pane's terminal to the daemon, which
# reads the keys below from it and writes the output to it.
PANE_TTY=$("${TM[@]}" display -p -t main:a-modes '#{pane_tty}')
daemon_holds() { ls -l "/proc/$DAEMON/fd" 2>/dev/null | grep -qF -- "-> $PANE_TTY"; }
daemon_let_go() { ! daemon_holds; }
wait_for 10 "the daemon holding the pane's terminal" daemon_holds
"${TM[@]}" set-buffer -b p "pasted"
for w in o-modes a-modes; do
  "${TM[@]}" send-keys -t "main:$w" Up
  "${TM[@]}" paste-buffer -p -b p -t "main:$w"
  "${TM[@]}" send-keys -t "main:$w" Z
done
wait_for 30 "the oracle's keys" test -s "$D/o-modes.keys"
wait_for 30 "the session's keys" test -s "$D/s-modes.keys"
same "what the program read" "$(cat "$D/o-modes.keys")" "$(cat "$D/s-modes.keys")"
grep -qF '200~pasted' "$D/s-modes.keys" || fail "the paste was not bracketed: $(cat "$D/s-modes.keys")"
grep -qF 'OA' "$D/s-modes.keys" || fail "Up was not an application key: $(cat "$D/s-modes.keys")"
"${TM[@]}" send-keys -t main:a-modes C-]
wait_for 10 "the daemon letting go of the pane's terminal" daemon_let_go

# vim re-attached and quit: its screen goes, the shell's comes back.
VIMRC="$TMP_ROOT/vimrc"
printf 'set nocompatible\nset t_u7=\nset noswapfile viminfo= mouse=a\n' >"$VIMRC"
seq 1 50 >"$TMP_ROOT/numbers.txt"
VIM_CMD="bash --norc --noprofile -c 'printf \"before vim\\n\"; vim -u $VIMRC -N $TMP_ROOT/numbers.txt; printf \"vim done\\n\"; exec sleep 3600'"
window o-vim 80x24 "env TERM=xterm-256color $VIM_CMD"
wait_for 30 "vim in the oracle" repainted o-vim numbers.txt
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- env TERM=xterm-256color bash --norc --noprofile -c "printf 'before vim\n'; vim -u $VIMRC -N $TMP_ROOT/numbers.txt; printf 'vim done\n'; exec sleep 3600")
attach_pane a-vim 80x24 "$ID"
wait_for 30 "vim painted" repainted a-vim numbers.txt
"${TM[@]}" send-keys -t main:a-vim C-]
wait_for 30 "the vim detach" grep -qF detached "$TMP_ROOT/a-vim.err"
attach_pane b-vim 80x24 "$ID"
wait_for 30 "vim repainted" repainted b-vim numbers.txt
# Only what does not hang on the terminal's identity (vim asks for it).
same "vim's modes after the re-attach" "$(flags main:o-vim | cut -d' ' -f1-4)" "$(flags main:b-vim | cut -d' ' -f1-4)"
for w in o-vim b-vim; do "${TM[@]}" send-keys -t "main:$w" Escape ':q' Enter; done
wait_for 30 "vim quit in the oracle" repainted o-vim "vim done"
wait_for 30 "vim quit in ours" repainted b-vim "vim done"
settle o-vim b-vim "the screen after vim"
"${TM[@]}" send-keys -t main:b-vim C-]

# Detaching from a program that changed everything leaves a clean terminal.
printf '%s\n' 'printf "\e[?1049h\e[2;10r\e[?6h\e[?1h\e=\e[?1003h\e[?1006h\e[?2004h\e[4h\e(0\e[3g\e[?25l\e]4;1;rgb:ff/00/00\e\\lqqk"
exec sleep 3600' >"$D/mess.sh"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- bash "$D/mess.sh")
window clean 80x24 "$SHELL_CMD"
wait_for 30 "the clean shell" repainted clean bash
"${TM[@]}" send-keys -t main:clean "PS1='outer\$ '" Enter
"${TM[@]}" send-keys -t main:clean "clear; $FL --home $H attach $ID" Enter
alternate_on() { [ "$(flags "main:$1" | cut -d' ' -f1)" = 1 ]; }
wait_for 30 "the messy program painted" alternate_on clean
"${TM[@]}" send-keys -t main:clean C-]
wait_for 30 "the outer prompt" repainted clean 'detached]'
got=$(flags main:clean)
case "$got" in
  "0 cur1 kp0 kc0 ma0 mb0 ms0 sgr0 utf0 ins0 org0 wrap1 region0-23 "*) ;;
  *) fail "the terminal after detach: $got" ;;
esac
"${TM[@]}" capture-pane -p -e -t main:clean | grep -F 'detached]' | grep -q $'\x0e' && fail "the detach line is in line drawing"
"${TM[@]}" send-keys -t main:clean "printf 'a\\tb\\n'; cat -v" Enter
line_is() { screen "main:$1" | grep -qxF -- "$2"; }
wait_for 5 "the default tab stops" line_is clean 'a       b'
"${TM[@]}" send-keys -t main:clean Up Enter
wait_for 5 "a normal Up key" line_is clean '^[[A'
"${TM[@]}" send-keys -t main:clean C-c

# Requests are answered once: by the session's emulator, attached or not.
printf '%s\n' 'import os, re, select, sys, time, tty
tty.setraw(0)
out = sys.argv[1]
open(out + ".ready", "w").close()
if sys.argv[2:] != ["now"]:
    os.read(0, 1)
os.write(1, b"\x1b[c\x1b[>c\x1b[6n")
data = b""
end = time.time() + 1.5
while time.time() < end:
    r, _, _ = select.select([0], [], [], 0.1)
    if r:
        data += os.read(0, 1024)
counts = [len(re.findall(p, data)) for p in (rb"\x1b\[\?[0-9;]*c", rb"\x1b\[>[0-9;]*c", rb"\x1b\[[0-9]+;[0-9]+R")]
open(out, "w").write(" ".join(map(str, counts)))
time.sleep(3600)' >"$D/ask.py"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- /usr/bin/python3 "$D/ask.py" "$D/detached.count" now)
wait_for 30 "the detached answers" test -s "$D/detached.count"
same "answers with no one attached" "1 1 1" "$(cat "$D/detached.count")"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- /usr/bin/python3 "$D/ask.py" "$D/attached.count")
attach_pane ask 80x24 "$ID"
wait_for 30 "the attachment" sh -c "'$FL' --home '$H' ls | grep -Eq '^$ID +running +80x24 +viewer'"
# Raw mode drops what was typed before it, so the key waits for it.
wait_for 30 "the program in raw mode" test -e "$D/attached.count.ready"
"${TM[@]}" send-keys -t main:ask g
wait_for 30 "the attached answers" test -s "$D/attached.count"
same "answers while attached" "1 1 1" "$(cat "$D/attached.count")"

# Two clients of different sizes, against two tmux clients of one tmux
# session: with a 120x40 client attached, an 80x24 one attaches and takes
# control; the big one shows the session's 80x24 screen with the rest of
# its own screen clear, also while the program scrolls. Then the big one
# types: it takes control and the session takes its size.
INNER=(tmux -L "in$$" -f /dev/null)
# The session's area of a pane (WxH from the top left), its text and the
# cursor: a tmux client sets modes of its own on its pane, and draws a
# border and dots around a smaller window where ours keeps its screen clear.
AREA=
view() {
  "${TM[@]}" capture-pane -p -t "main:$1" | /usr/bin/python3 -c '
import sys
cols, rows = map(int, sys.argv[1].split("x")) if sys.argv[1] else (10000, 10000)
for line in sys.stdin.read().split("\n")[:rows]:
    print(line[:cols].rstrip())' "$AREA"
  "${TM[@]}" display -p -t "main:$1" 'at#{cursor_x},#{cursor_y}'
}
# Outside the session's area our pane is blank.
outside_clear() {
  "${TM[@]}" capture-pane -p -t "main:$1" | /usr/bin/python3 -c '
import sys
cols, rows = map(int, sys.argv[1].split("x"))
lines = sys.stdin.read().split("\n")
bad = [l for l in lines[rows:] if l.strip()] + [l for l in lines[:rows] if l[cols:].strip()]
sys.exit(1 if bad else 0)' "$2"
}
settle_view() {
  local deadline=$((SECONDS + 5))
  until [ "$(view "$1")" = "$(view "$2")" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  same "$3" "$(view "$1")" "$(view "$2")"
}
cleanup_hooks+=('"${INNER[@]}" kill-server 2>/dev/null')
TWO='printf "top line\r\n"; for i in $(seq 1 30); do printf "line %s\r\n" $i; done
printf "prompt> "; touch "$D/$TAG.1"; read -rsn1 k
for i in $(seq 1 5); do printf "\r\nscrolled %s" $i; done; printf "\r\nprompt> "
touch "$D/$TAG.2"; read -rsn1 k
for i in $(seq 1 3); do printf "\r\nbig %s" $i; done; printf "\r\nprompt> "
touch "$D/$TAG.3"; read -rsn1 k'
printf '%s\n' "$TWO" >"$D/two.sh"
"${INNER[@]}" new-session -d -s two -x 120 -y 40 "env TAG=o-two D=$D bash $D/two.sh"
"${INNER[@]}" set -g status off
"${INNER[@]}" set -g window-size latest
wait_for 30 "the oracle's two-client program" phase_done o-two 1
window o-big 120x40 "env -u TMUX TERM=xterm-256color ${INNER[*]} attach -t two"
ID=$("$FL" --home "$H" new --cols 120 --rows 40 -- env TAG=s-two D="$D" bash "$D/two.sh")
wait_for 30 "the session's two-client program" phase_done s-two 1
attach_pane a-big 120x40 "$ID"
wait_for 30 "the big client painted" repainted a-big "prompt>"
wait_for 30 "the oracle's big client" repainted o-big "prompt>"
window o-small 80x24 "env -u TMUX TERM=xterm-256color ${INNER[*]} attach -t two"
attach_pane a-small 80x24 "$ID"
wait_for 30 "the session at 80x24" sh -c "'$FL' --home '$H' ls | grep -Eq '^$ID +running +80x24 '"
wait_for 30 "the oracle at 80x24" sh -c "[ \"\$(${INNER[*]} display -p -t two '#{window_width}x#{window_height}')\" = 80x24 ]"
AREA=80x24 settle_view o-big a-big "the big client of a smaller session"
outside_clear a-big 80x24 || fail "the big client's screen outside the session's area is not clear"
settle_view o-small a-small "the small client in control"
"${TM[@]}" send-keys -t main:o-small g
"${TM[@]}" send-keys -t main:a-small g
wait_for 30 "the oracle's scrolling" phase_done o-two 2
wait_for 30 "the session's scrolling" phase_done s-two 2
AREA=80x24 settle_view o-big a-big "the big client after the session scrolled"
outside_clear a-big 80x24 || fail "the big client's screen outside the session's area after the scroll"
settle_view o-small a-small "the small client after it scrolled"
"${TM[@]}" send-keys -t main:o-big g
"${TM[@]}" send-keys -t main:a-big g
wait_for 30 "the oracle's third phase" phase_done o-two 3
wait_for 30 "the session's third phase" phase_done s-two 3
wait_for 30 "the session back at 120x40" sh -c "'$FL' --home '$H' ls | grep -Eq '^$ID +running +120x40 '"
settle_view o-big a-big "the big client that typed"
for w in a-big a-small; do "${TM[@]}" send-keys -t "main:$w" C-]; done
"$FL" --home "$H" kill "$ID" >/dev/null 2>&1 || true
"${INNER[@]}" kill-server 2>/dev/null || true

# A program that asked for focus events hears the terminal come and go.
printf '%s\n' 'import os, sys, tty
tty.setraw(0)
os.write(1, b"\x1b[?1004hfocus ready")
out = open(sys.argv[1], "ab", buffering=0)
while True:
    out.write(os.read(0, 64))' >"$D/focus.py"
ID=$("$FL" --home "$H" new --cols 80 --rows 24 -- /usr/bin/python3 "$D/focus.py" "$D/focus.in")
attach_pane focus 80x24 "$ID"
wait_for 30 "the focus program painted" repainted focus "focus ready"
wait_for 10 "focus-in on the attach" grep -qaF $'\e[I' "$D/focus.in"
"${TM[@]}" send-keys -t main:focus C-]
wait_for 30 "the focus detach" grep -qF detached "$TMP_ROOT/focus.err"
wait_for 10 "focus-out on the detach" grep -qaF $'\e[I\e[O' "$D/focus.in"
"$FL" --home "$H" kill "$ID" >/dev/null 2>&1 || true
echo ok
