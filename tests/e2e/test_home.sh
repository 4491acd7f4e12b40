# Every end-to-end test runs with a HOME of its own, never the user's: a
# daemon started without HOME set by the test still makes nothing there.
source "$(dirname "$0")/lib.bash"
user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
[ "$HOME" -ef "$user_home" ] && fail "HOME is the user's home $user_home"
case $HOME in "$TMP_ROOT"/*) ;; *) fail "HOME $HOME is not the test's own" ;; esac
echo ok
