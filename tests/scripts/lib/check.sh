# One named check a line, in the TAP manner: `check <description> <command...>`
# prints "ok - ..." or "not ok - ..." and counts them in $passed and $failed.
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok - $what"
    passed=$((passed + 1))
  else
    echo "not ok - $what"
    failed=$((failed + 1))
  fi
}
