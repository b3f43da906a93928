# Sourced by the scripts whose steps can run for minutes without a word of their own (apt
# downloading, a test that takes minutes, a compile at the end of a build, fuzzing): a person at
# the terminal, or reading a log as it grows, cannot tell such a step from a hang. So the step's
# output is read here line by line, and after STILL_WORKING_QUIET seconds (7 unless set) in which
# nothing was printed, one line says what is still going on, how far it is and for how long.
#
#   still_working <prefix> <what> <handler> <command> [<argument>...]
#
# runs the command, both its output streams read here. Each whole line goes to the function
# <handler> as $1: it prints what should be seen, returns 0 when it printed something (1 when it
# kept the line back) and may set `progress` (how far the work is, in a few words; it starts as
# the caller's `progress`, if any). The quiet line reads "<prefix> still <what>: <progress>, <time>
# so far". Returns the command's status.
# A line that is never finished is handed on when the command ends.
# Where the command's own lines cannot tell what it is doing while it is quiet (ninja names a
# step once it ends), still_working_probe may name a function that is called before each quiet
# line and may set `progress` from what it finds; still_working_pid holds the command's process.

# Every line shown, none kept back.
show_line() {
  printf '%s\n' "$1"
}

# "45 s", "3 min 5 s", from seconds.
elapsed_words() {
  if (($1 < 60)); then
    printf '%d s' "$1"
  else
    printf '%d min %d s' $(($1 / 60)) $(($1 % 60))
  fi
}

# The wall clock in microseconds, into `now` (EPOCHREALTIME's separator is the locale's).
_still_working_clock() {
  now=${EPOCHREALTIME//[!0-9]/}
  now=$((10#$now))
}

still_working() {
  local prefix=$1 what=$2 handler=$3 progress=${progress:-} fd pid status=0 chunk='' partial='' read_status
  shift 3
  local quiet=$((${STILL_WORKING_QUIET:-7} * 1000000)) start last now
  _still_working_clock
  start=$now last=$now
  exec {fd}< <("$@" 2>&1)
  pid=$!
  # shellcheck disable=SC2034 # for still_working_probe
  local still_working_pid=$pid
  while :; do
    read_status=0
    IFS= read -r -t 1 -u "$fd" chunk || read_status=$?
    _still_working_clock
    if ((read_status > 128)); then
      # The second went by; what came of an unfinished line waits for the rest of it.
      partial+=$chunk
    elif ((read_status == 0)); then
      if "$handler" "$partial$chunk"; then last=$now; fi
      partial=''
    else
      partial+=$chunk
      if [[ -n $partial ]] && "$handler" "$partial"; then last=$now; fi
      break
    fi
    if ((now - last >= quiet)); then
      [[ -z ${still_working_probe:-} ]] || "$still_working_probe"
      printf '%s still %s%s, %s so far\n' "$prefix" "$what" "${progress:+: $progress}" \
        "$(elapsed_words $(((now - start) / 1000000)))"
      last=$now
    fi
  done
  exec {fd}<&-
  wait "$pid" || status=$?
  return "$status"
}
