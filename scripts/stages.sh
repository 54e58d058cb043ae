# The stages of a long run (.ci/run), each timed, and a table of them at
# the end: sourced, not run.
#
#   stage NAME COMMAND...   runs COMMAND now; when it fails, the table is
#                           printed and the run ends with its status
#   aside NAME COMMAND...   starts COMMAND beside the stages that follow, at
#                           the lowest priority (nice 19: the stages' tests
#                           keep their timing), its output kept until it is
#                           joined (a build that nothing before then needs);
#                           a run that ends before it is joined stops it
#   joined NAME             waits for it, prints its output, and records it
#                           like a stage (its time counts from its start)
#   stages_table            the table: each stage's start and time from the
#                           run's start, its processor time (user and system,
#                           of all its processes) and its result
#
# Times are whole seconds; processor time over wall time above 1 means the
# stage kept more than one core busy.

stages_start=$SECONDS
stages_dir=$(mktemp -d)
stages_rows=()
declare -A stages_aside=()

# Processor seconds of this shell's finished children so far, into
# stages_seconds (`times` must run in this shell: a command substitution's
# subshell has no children).
stages_cpu() {
  local file=$stages_dir/times.$BASHPID
  times >"$file"
  stages_seconds=$(awk 'NR == 2 {
    split($1, u, "m"); split($2, s, "m"); sub("s", "", u[2]); sub("s", "", s[2])
    printf "%.0f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$file")
}

stages_clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

stages_record() {  # NAME START SECONDS CPU STATUS
  local result=passed
  [ "$5" -eq 0 ] || result="FAILED ($5)"
  stages_rows+=("| $1 | $(stages_clock "$2") | $(stages_clock "$3") | $(stages_clock "$4") | $result |")
}

stage() {
  local name=$1
  shift
  local start=$((SECONDS - stages_start)) cpu status=0
  stages_cpu
  cpu=$stages_seconds
  echo "==== $name ($(stages_clock "$start") into the run)"
  "$@" || status=$?
  stages_cpu
  stages_record "$name" "$start" $((SECONDS - stages_start - start)) $((stages_seconds - cpu)) "$status"
  if [ "$status" -ne 0 ]; then
    stages_table
    exit "$status"
  fi
}

aside() {
  local name=$1
  shift
  local file
  file=$stages_dir/${#stages_aside[@]}
  echo "==== $name, aside ($(stages_clock $((SECONDS - stages_start))) into the run)"
  # Started by a subshell that ends at once, so that this shell never reaps
  # it: its processor time is its own, not that of the stage running when
  # it ends.
  # In a session of its own, so that a run that ends early stops it whole.
  (
    (
      start=$((SECONDS - stages_start))
      status=0
      setsid nice -n 19 "$@" >"$file.log" 2>&1 </dev/null &
      echo $! >"$file.pid"
      wait $! || status=$?
      stages_cpu
      echo "$start $((SECONDS - stages_start - start)) $stages_seconds $status" >"$file.part"
      mv "$file.part" "$file.done"
    ) &
  )
  stages_aside[$name]=$file
}

# Stops the asides not joined yet (the run ends early).
stages_stop_asides() {
  local file
  for file in "${stages_aside[@]}"; do
    [ -e "$file.done" ] || [ ! -e "$file.pid" ] || kill -TERM -- "-$(cat "$file.pid")" 2>/dev/null || true
  done
}
trap stages_stop_asides EXIT

stages_asides_cpu=0

joined() {
  local name=$1 file=${stages_aside[$1]} start took cpu status
  until [ -e "$file.done" ]; do sleep 1; done
  echo "==== $name, joined ($(stages_clock $((SECONDS - stages_start))) into the run)"
  cat "$file.log"
  read -r start took cpu status <"$file.done" || { start=0 took=0 cpu=0 status=1; }
  stages_asides_cpu=$((stages_asides_cpu + cpu))
  stages_record "$name (aside)" "$start" "$took" "$cpu" "$status"
  if [ "$status" -ne 0 ]; then
    stages_table
    exit "$status"
  fi
}

stages_table() {
  echo
  echo "| Stage | Started | Took | Processor time | Result |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${stages_rows[@]}"
  stages_cpu
  echo "| whole run | 0:00 | $(stages_clock $((SECONDS - stages_start))) | $(stages_clock $((stages_seconds + stages_asides_cpu))) | |"
}
