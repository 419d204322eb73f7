#!/usr/bin/env bash
# A/B comparison of two commits on this machine: builds both side by side (Release, benchmarks only)
# and runs their benchmark programs interleaved, A B B A A B ..., so that a busy machine slows both
# sides alike; then prints, per benchmark and counter, the median of each side over the rounds and
# the ratio B/A.
#
#   bench/ab.sh [options] <bench name>... [-- <arguments for the benchmark programs>]
#
#   -a REV        side A (default: main)
#   -b REV        side B (default: HEAD)
#   -r N          rounds, each runs A and B once (default: 3)
#   -o DIR        work directory for sources, builds and results (default: build/ab)
#   -j N          build jobs (default: 3; the machine is shared)
#   --own-bench   each side builds its own bench/ folder; by default both build B's, so that both
#                 run the same harness (and B's allocation counter) against their own code
#
# Example:
#   bench/ab.sh -a main -b HEAD -r 3 modbus_rtu_data_path -- --benchmark_filter='Throughput/workers:0'
#
# The sources come from `git archive`, so the repository and its worktrees are left untouched;
# each commit is unpacked and built once and reused by later runs. The benchmark programs use
# public interfaces only, which is what lets B's harness build against A's code.
set -euo pipefail

rev_a=main
rev_b=HEAD
rounds=3
jobs=3
own_bench=0
repo=$(git rev-parse --show-toplevel)
out="$repo/build/ab"
benches=()
bench_args=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    -a) rev_a=$2; shift 2 ;;
    -b) rev_b=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --own-bench) own_bench=1; shift ;;
    --) shift; bench_args=("$@"); break ;;
    -h|--help) sed -n '2,22p' "$0"; exit 0 ;;
    *) benches+=("$1"); shift ;;
  esac
done
if [[ ${#benches[@]} -eq 0 ]]; then
  echo "ab.sh: name at least one benchmark (bench/<name>.cpp)" >&2
  exit 2
fi

sha_a=$(git -C "$repo" rev-parse --short=10 "$rev_a^{commit}")
sha_b=$(git -C "$repo" rev-parse --short=10 "$rev_b^{commit}")

# Unpacks and builds one side; prints the build directory.
prepare() {
  local sha=$1 bench_sha=$2
  local name="$sha"
  [[ "$bench_sha" != "$sha" ]] && name="$sha-bench-$bench_sha"
  local src="$out/src-$name" build="$out/build-$name"
  if [[ ! -f "$src/.unpacked" ]]; then
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$repo" archive "$sha" | tar -x -C "$src"
    if [[ "$bench_sha" != "$sha" ]]; then
      rm -rf "$src/bench"
      git -C "$repo" archive "$bench_sha" bench | tar -x -C "$src"
    fi
    touch "$src/.unpacked"
  fi
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF \
      >"$out/configure-$name.log" 2>&1 || { echo "ab.sh: configure of $name failed, see $out/configure-$name.log" >&2; exit 1; }
  fi
  local targets=()
  for b in "${benches[@]}"; do targets+=("bench_$b"); done
  cmake --build "$build" --target "${targets[@]}" -j "$jobs" >"$out/build-$name.log" 2>&1 \
    || { echo "ab.sh: build of $name failed, see $out/build-$name.log" >&2; exit 1; }
  echo "$build"
}

mkdir -p "$out"
if [[ $own_bench -eq 1 ]]; then
  build_a=$(prepare "$sha_a" "$sha_a")
else
  build_a=$(prepare "$sha_a" "$sha_b")
fi
build_b=$(prepare "$sha_b" "$sha_b")

results="$out/results-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$results"
echo "A = $rev_a ($sha_a), B = $rev_b ($sha_b), $rounds rounds; results in $results"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"

run_side() {
  local side=$1 build=$2 round=$3 bench=$4
  "$build/bench/bench_$bench" --benchmark_format=console \
    --benchmark_out="$results/$bench-$side-$round.json" --benchmark_out_format=json \
    "${bench_args[@]}" >"$results/$bench-$side-$round.log" 2>&1 \
    || echo "ab.sh: $bench on side $side, round $round failed (see its log)" >&2
}

for ((round = 1; round <= rounds; ++round)); do
  for bench in "${benches[@]}"; do
    # A B in odd rounds, B A in even ones: neither side always runs first.
    if ((round % 2)); then order=(A B); else order=(B A); fi
    for side in "${order[@]}"; do
      if [[ $side == A ]]; then run_side A "$build_a" "$round" "$bench"; else run_side B "$build_b" "$round" "$bench"; fi
    done
    echo "round $round of $rounds done: $bench (load $(cut -d' ' -f1 /proc/loadavg))"
  done
done

python3 - "$results" "$rounds" "${benches[@]}" <<'EOF'
import json, os, statistics, sys

results, rounds, benches = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
# Counters where smaller is better; for the others larger is.
lower_is_better = ("allocs", "bytes_per_frame", "bytes_per_response", "_us", "over_", "real_time", "cpu_time",
                   "peak_rss", "drop")

def runs(path):
    """{benchmark name: {counter: value}}: the median aggregate where a run repeats, else the run."""
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    out, plain = {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        values = {k: v for k, v in b.items()
                  if isinstance(v, (int, float)) and not isinstance(v, bool)
                  and k not in ("family_index", "per_family_instance_index", "repetitions",
                                "repetition_index", "threads", "iterations")}
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                out[name] = values
        else:
            plain.setdefault(name, values)
    for name, values in plain.items():
        out.setdefault(name, values)
    return out

for bench in benches:
    sides = {s: [runs(os.path.join(results, f"{bench}-{s}-{r}.json")) for r in range(1, rounds + 1)]
             for s in ("A", "B")}
    names = []
    for per_round in sides["A"] + sides["B"]:
        for n in per_round:
            if n not in names:
                names.append(n)
    print(f"\n== bench_{bench}: median over {rounds} interleaved rounds (per round: median of the "
          "program's repetitions where it repeats)")
    print(f"{'benchmark':58} {'counter':22} {'A':>14} {'B':>14} {'B/A':>8}")
    for n in names:
        counters = []
        for per_round in sides["A"] + sides["B"]:
            for k in per_round.get(n, {}):
                if k not in counters:
                    counters.append(k)
        for k in counters:
            va = [r[n][k] for r in sides["A"] if n in r and k in r[n]]
            vb = [r[n][k] for r in sides["B"] if n in r and k in r[n]]
            if not va or not vb:
                continue
            a, b = statistics.median(va), statistics.median(vb)
            ratio = f"{b / a:8.2f}" if a else "       -"
            better = "  (lower is better)" if any(t in k for t in lower_is_better) else ""
            print(f"{n[:58]:58} {k[:22]:22} {a:14.6g} {b:14.6g} {ratio}{better}")
EOF
