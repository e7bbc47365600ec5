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
cold=0
[ "${1:-}" = --cold-build ] && cold=1
bin="$root/build/windows/bin"

echo "== building the programs the benchmark runs"
{ cmake --preset windows >/dev/null &&
  cmake --build --preset windows -j"${MORVATH_JOBS:-2}" --target boot_harness bench_logger bench_runner bench_child \
    >/dev/null; } ||
  { echo "build failed" >&2; exit 1; }
morvath_wineserver_start
trap morvath_wineserver_release EXIT

boot() {  # N extra tasks -> the boot bench's BENCH line fields as shell assignments
  MORVATH_BOOT_BENCH_TASKS="$1" bash bench/boot/boot_bench.sh >"$tmp/boot-$1.out" 2>&1
  sed -n 's/^BENCH //p' "$tmp/boot-$1.out"
}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"; morvath_wineserver_release' EXIT

echo
echo "== 1. engine cost per task (a boot with N more writeFile tasks in one stage)"
eval "b0_$(boot 0 | sed 's/ / b0_/g')"
cat "$tmp/boot-0.out" | grep -E '^(boot run|  deliberate|same|agent)' | sed 's/^/   N=0: /'
printf '   %-6s %-10s %-14s %-16s %-14s %s\n' N "boot (s)" "extra/task" "inside task" "engine/task" "state saves/task"
for n in 1 100 1000; do
  eval "bn_$(boot "$n" | sed 's/ / bn_/g')"
  python3 - "$n" "$b0_wall" "$b0_waits" "$b0_inside" "$b0_saves" "$bn_wall" "$bn_waits" "$bn_inside" "$bn_saves" <<'PY'
import sys
n = int(sys.argv[1])
w0, wt0, in0, s0, w, wt, inn, s = map(float, sys.argv[2:])
extra = ((w - wt) - (w0 - wt0)) / n * 1000
inside = (inn - in0) / n * 1000
print("   %-6d %-10.2f %-14s %-16s %-14s %.2f" % (n, w, "%.1f ms" % extra, "%.1f ms" % inside,
      "%.1f ms" % (extra - inside), (s - s0) / n))
PY
done
echo "   reference: at most 10 ms of engine cost a task; 2 saves a task (the engine's cost is the boot's"
echo "   growth per task less the time inside the task; at N=1 it is within the boot's own noise)"

echo
echo "== 2. the agent's own work per boot, and around each child"
grep -E '^(boot run|  deliberate|same|agent)' "$tmp/boot-0.out" | sed 's/^/   /'
echo "   reference: own time at most 0.3 s"
wine "$bin/bench_runner.exe" 10 "$rounds" 2>&1 | tr -d '\r' | sed 's/^/   /'
echo "   reference: the runner at most 10 ms a child over cmd.exe"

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
