# Both executables and the agent links print the version with the revision.
source "$(dirname "$0")/lib.bash"
for exe in dunecell ferrowlight claudecell; do
  out=$("$BUILD/$exe" --version) || fail "$exe --version exited with $?"
  [[ $out =~ 0\.0\.1\ \(([0-9a-f]{12}|unknown)\)$ ]] || fail "$exe --version printed: $out"
done
