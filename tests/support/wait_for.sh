# The shell tests' form of the one wait (wait_for.h): polls a command until
# it succeeds or a bound passes. Sourced by the tests written in bash.
#
# wait_for SECONDS COMMAND [ARGS...]: runs COMMAND until it succeeds, for at
# most SECONDS, and succeeds when it did (the command is run once more at
# the bound). It looks again after 10 ms at first and then less and less
# often, up to every 100 ms. The bound only keeps a broken system from
# hanging the test.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds)) step=0.01
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      "$@"
      return
    fi
    sleep "$step"
    case $step in
      0.01) step=0.02 ;;
      0.02) step=0.05 ;;
      *) step=0.1 ;;
    esac
  done
}
