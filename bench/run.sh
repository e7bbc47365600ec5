#!/usr/bin/env bash
# The agent's own cost, every figure beside its reference, in one run (not a
# test: it prints and asserts nothing). Root needed (the boot runs make a
# network namespace). Builds what it runs in the windows preset first.
#
#   bench/run.sh                 # everything but the cold build, whose last
#                                # measured figure (bench/cold-build.txt) is shown
#   bench/run.sh --cold-build    # measures the cold build too (long: a fresh
#                                # clone's whole test command on 2 cores)
#   BENCH_ROUNDS=N               # repetitions of the timed starts (default 15)
#   BENCH_BOOTS=N                # boots for each task count (default 5)
#
# The machine may be busy: the timed starts alternate between the agent and
# its reference and are given as min/median/max; compare the two columns of
# one run, not figures of different runs.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
. scripts/env.sh
morvath_fixed_layout "$root/bench/run.sh" "$@"
rounds="${BENCH_ROUNDS:-15}"
boots="${BENCH_BOOTS:-5}"
cold=0
[ "${1:-}" = --cold-build ] && cold=1
bin="$root/build/windows/bin"

echo "== building the programs the benchmark runs"
{ cmake --preset windows >/dev/null &&
  cmake --build --preset windows -j"${MORVATH_JOBS:-2}" --target boot_harness bench_logger bench_runner bench_child \
    bench_launcher >/dev/null; } ||
  { echo "build failed" >&2; exit 1; }
morvath_wineserver_start
trap morvath_wineserver_release EXIT

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"; morvath_wineserver_release' EXIT

boot() {  # N extra tasks, round -> a line "round N wall slept inside saves replay" in $tmp/boots
  local out="$tmp/boot-$1-$2.out" fields
  MORVATH_BOOT_BENCH_TASKS="$1" bash bench/boot/boot_bench.sh >"$out" 2>&1
  fields="$(sed -n 's/^BENCH //p' "$out")"
  if [ -z "$fields" ]; then
    echo "   the boot with N=$1 (round $2) gave no figures; its last lines:"
    tail -n 15 "$out" | sed 's/^/     /'
    return
  fi
  local wall slept inside saves replay
  eval "$(tr ' ' '\n' <<<"$fields" | grep -E '^(wall|slept|inside|saves|replay)=')"
  echo "$2 $1 $wall $slept $inside $saves $replay" >>"$tmp/boots"
}

echo
echo "== 1. engine cost per task (a boot with N more writeFile tasks in one stage, against a boot without them; $boots rounds)"
counts=(0 1 100 1000)
for ((r = 0; r < boots; r++)); do
  # Every round boots each count once, the order reversed every other round,
  # so a busy spell of the machine does not fall on one count alone.
  order=("${counts[@]}")
  [ $((r % 2)) = 0 ] || order=(1000 100 1 0)
  for n in "${order[@]}"; do boot "$n" "$r"; done
done
grep -E '^(boot run|  slept|same|agent)' "$tmp/boot-0-0.out" | sed 's/^/   N=0, round 0: /'
touch "$tmp/boots"
python3 - "$tmp/boots" <<'PY'
import statistics, sys
boots = {}  # (round, N) -> (wall less slept, time inside the tasks, state saves)
for line in open(sys.argv[1]):
    r, n, wall, slept, inside, saves, _ = line.split()
    boots[int(r), int(n)] = (float(wall) - float(slept), float(inside), float(saves))
spread = lambda v, f: " / ".join(f % x for x in (min(v), statistics.median(v), max(v)))
print("   %-5s %-24s %-24s %-24s %s" % ("N", "boot less sleeps (s)", "extra/task (ms)", "engine/task (ms)", "state saves/task"))
print("   %-5s %-24s %-24s %-24s %s" % ("", *["min / median / max"] * 4))
for n in (0, 1, 100, 1000):
    own = [b[0] for (r, m), b in boots.items() if m == n]
    extra, engine, saves = [], [], []
    # Each boot beside the boot without the tasks of its own round. A
    # writeFile task never sleeps, so no second is taken off twice.
    for (r, m), (w, inside, s) in boots.items():
        if m != n or n == 0 or (r, 0) not in boots:
            continue
        w0, inside0, s0 = boots[r, 0]
        extra.append((w - w0) / n * 1000)
        engine.append(((w - w0) - (inside - inside0)) / n * 1000)
        saves.append((s - s0) / n)
    if not own:
        print("   %-5d no boot gave figures" % n)
    elif not extra:
        print("   %-5d %-24s" % (n, spread(own, "%.2f")))
    else:
        print("   %-5d %-24s %-24s %-24s %s" % (n, spread(own, "%.2f"), spread(extra, "%.1f"), spread(engine, "%.1f"),
                                               spread(saves, "%.2f")))
PY
echo "   reference: at most 10 ms of engine cost a task; 2 saves a task (the engine's cost is the boot's growth"
echo "   per task, beside the same round's boot without the tasks, less the time inside the task; the spread"
echo "   over the rounds shows how much of it is noise, most where N is small)"

echo
echo "== 2. the agent's own work per boot, and around each child"
python3 - "$tmp/boots" <<'PY'
import statistics, sys
own = [float(w) - float(s) - float(rp) for _, n, w, s, _, _, rp in (l.split() for l in open(sys.argv[1])) if n == "0"]
if own:
    print("   agent's own time (wall less time slept less the cmd.exe replay), %d boots: %.3f / %.3f / %.3f s"
          " (min/median/max)" % (len(own), min(own), statistics.median(own), max(own)))
PY
echo "   reference: own time at most 0.3 s"
wine "$bin/bench_runner.exe" 10 "$rounds" 2>&1 | tr -d '\r' | sed 's/^/   /'
echo "   reference: the runner at most 10 ms a child over bench_launcher (the same child started the same"
echo "   way straight on the system calls; neither figure holds its own program's start)"

echo
echo "== 3. Morvath.exe version against a trivial static program (bench_child.exe), $rounds starts each"
python3 - "$rounds" "$bin/Morvath.exe" "$bin/bench_child.exe" <<'PY'
import statistics, subprocess, sys, time
rounds, agent, trivial = int(sys.argv[1]), sys.argv[2], sys.argv[3]
runs = {"version": [], "trivial": []}
for i in range(rounds):
    order = [("version", [agent, "version"]), ("trivial", [trivial])]
    for name, cmd in (order if i % 2 == 0 else order[::-1]):
        t = time.perf_counter()
        subprocess.run(["wine"] + cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs[name].append(time.perf_counter() - t)
for name, v in runs.items():
    print("   %-8s %.3f / %.3f / %.3f s (min/median/max)" % (name, min(v), statistics.median(v), max(v)))
print("   ratio of medians %.2f, of minimums %.2f; reference: at most 1.5" % (
    statistics.median(runs["version"]) / statistics.median(runs["trivial"]), min(runs["version"]) / min(runs["trivial"])))
PY
printf '   DLLs Morvath.exe imports: %s\n' "$(x86_64-w64-mingw32-objdump -p "$bin/Morvath.exe" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')"

echo
echo "== 4. logger against raw WriteFile of the same bytes"
wine "$bin/bench_logger.exe" 2>&1 | tr -d '\r' | sed 's/^/   /'
echo "   reference: at most 1.25"

echo
echo "== 5. cold build: user + system CPU of the whole test command on a fresh clone (reference: 70 min)"
if [ "$cold" = 1 ]; then
  clone="$(mktemp -d)/morvath"
  git clone -q "$root" "$clone"
  cache="$(mktemp -d)"
  ( cd "$clone" && env -u MORVATH_WINEPREFIX XDG_CACHE_HOME="$cache" MORVATH_JOBS=2 \
      /usr/bin/time -f '%e %U %S' -o "$tmp/cold" taskset -c 0,1 ./scripts/test.sh >"$tmp/cold.log" 2>&1 )
  read -r wall user sys <"$tmp/cold"
  python3 -c "import sys; w,u,s=map(float,sys.argv[1:]); print('   %.1f CPU-min (%.1f user + %.1f system), %.1f min wall; commit %s' % ((u+s)/60, u/60, s/60, w/60, sys.argv[4] if len(sys.argv)>4 else ''))" \
    "$wall" "$user" "$sys" "$(git -C "$root" rev-parse --short HEAD)"
  echo "   (test.sh log: $tmp/cold.log is removed with this run; keep it by copying it first)"
else
  sed 's/^/   last measured: /' bench/cold-build.txt
fi
