#!/usr/bin/env bash
# Checks the model of the delivery, removal and station-lifetime protocol
# (Models/Delivery.pml) with SPIN, exhaustively, in build/model:
#
#   safety     every assertion, and no invalid end state (a wait that nobody
#              ends, a deadlock), over the whole state space;
#   liveness   the LTL property under weak fairness: Terminate ends, and
#              every removal that waits is let through;
#   faults     each fault variant of the model must be refuted, with a trail;
#   coverage   each REACH mark of the model must be reached.
#
#   scripts/check-model.sh
#
# Prints the states explored and the time of each search. Fails on any
# violation, on a search cut short (by depth or memory), on a fault variant
# that SPIN does not refute and on a mark that it does not reach. The two
# lanes (liveness; the rest) run side by side: two cores.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-dependencies.sh" spin

model="$root/Models/Delivery.pml"
dir="$root/build/model"
rm -rf "$dir"
mkdir -p "$dir"

faults=(FAULT_NESTED_RELEASE FAULT_MID_RELAY FAULT_WORKER_DESTROY FAULT_RETIRED_UNREACHED
        FAULT_DYING_UNCOUNTED FAULT_BACKLIST_UNLOCKED FAULT_NO_EARLIER_WAIT)
marks=$(grep -o 'REACH([0-9]*)' "$model" | grep -o '[0-9]*' | sort -n | uniq)

# Each search may use this much memory (MB), and is cut short beyond it.
memory=3072
depth=100000

# build NAME CFLAGS -- SPIN-DEFINES...: the verifier of the model in $dir/NAME.
build() {
  local name="$1" cflags="$2"
  shift 3
  mkdir -p "$dir/$name"
  cp "$model" "$dir/$name/"
  (cd "$dir/$name" && spin "$@" -a Delivery.pml >spin.log &&
     gcc $cflags -DCOLLAPSE -DMEMLIM="$memory" -o pan pan.c 2>>spin.log)
}

# complete NAME LOG: the search of LOG covered the whole state space and
# found nothing.
complete() {
  local name="$1" log="$2"
  if grep -q 'errors: 0' "$log" && grep -q 'Full statespace search' "$log" &&
     ! grep -qE 'max search depth too small|out of memory|MEMLIM|Search not completed' "$log"; then
    local states transitions seconds
    states=$(awk '/states, stored/ {print $1; exit}' "$log")
    transitions=$(awk '/transitions \(/ {print $1; exit}' "$log")
    seconds=$(awk '/elapsed time/ {print $4; exit}' "$log")
    echo "$name: complete, $states states, $transitions transitions, ${seconds:-0} s"
    return 0
  fi
  echo "$name: FAILED"
  grep -E '^pan:|^pan[0-9:]* |error' "$log" | grep -v 'elapsed time\|rate ' | head -5 |
    sed 's/^/  /'
  return 1
}

# refuted NAME LOG DEFINE: SPIN found a violation in LOG and left a trail.
refuted() {
  local name="$1" log="$2" define="$3"
  if grep -qE 'errors: [1-9]' "$log" && [ -f "$dir/$name/Delivery.pml.trail" ]; then
    local trail
    trail=$(cd "$dir/$name" && spin "$define" -t Delivery.pml 2>&1)
    echo "$name: refuted, trail of $(grep -o 'trail ends after [0-9]*' <<<"$trail" |
      grep -o '[0-9]*$') steps:"
    grep -E 'MSC:|text of failed assertion|invalid end state' <<<"$trail" |
      sed -e 's/^[[:space:]]*//' -e 's/^MSC: //' -e 's/^/  /'
    return 0
  fi
  echo "$name: NOT refuted: the model does not see this fault"
  return 1
}

liveness() {
  build liveness "-O2" --
  (cd "$dir/liveness" && ./pan -a -f -m"$depth" >run.log 2>&1) || true
  complete "liveness (weak fairness)" "$dir/liveness/run.log"
}

others() {
  local status=0
  build safety "-O0 -DSAFETY -DNOCLAIM" --
  (cd "$dir/safety" && ./pan -m"$depth" >run.log 2>&1) || true
  complete "safety" "$dir/safety/run.log" || status=1

  for fault in "${faults[@]}"; do
    build "$fault" "-O0 -DSAFETY -DNOCLAIM" -- "-D$fault"
    (cd "$dir/$fault" && ./pan -m"$depth" >run.log 2>&1) || true
    refuted "$fault" "$dir/$fault/run.log" "-D$fault" || status=1
  done

  local unreached=""
  for mark in $marks; do
    build "cover-$mark" "-O0 -DSAFETY -DNOCLAIM" -- "-DCOVER=$mark"
    (cd "$dir/cover-$mark" && ./pan -m"$depth" >run.log 2>&1) || true
    if ! grep -qF "assertion violated ($mark!=$mark)" "$dir/cover-$mark/run.log"; then
      unreached="$unreached $mark"
    fi
  done
  if [ -n "$unreached" ]; then
    echo "coverage: FAILED, marks not reached:$unreached"
    status=1
  else
    echo "coverage: all $(wc -w <<<"$marks") marks reached"
  fi
  return $status
}

start=$(date +%s)
echo "=== SPIN $(spin -V | awk '{print $3}'): $(realpath --relative-to="$root" "$model")"
status=0
liveness >"$dir/liveness.out" 2>&1 &
lane=$!
others || status=1
wait "$lane" || status=1
cat "$dir/liveness.out"
echo "=== model checked in $(($(date +%s) - start)) s"
if [ $status -ne 0 ]; then
  echo "=== the model check FAILED" >&2
fi
exit $status
