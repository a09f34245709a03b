#!/usr/bin/env bash
# The capacity table in one command: builds orvo_assistance_ui and the live-event benchmark
# (Release, tests off) into build-bench/ and prints, as Markdown, what idle WebSockets cost in
# server memory and whether it comes back when they close, deliveries per second per core, and
# the delay at half the peak rate. bench/README.md ("Capacity") says how each figure is measured.
#
#   bash bench/capacity.sh                   # this working tree, about 1 minute after the build
#   bash bench/capacity.sh --compare HEAD~1  # and HEAD~1's server beside it, same load generator
#
# --compare REV checks REV out in a git worktree (build-capacity-<REV>/src) and builds its server
# there (build-capacity-<REV>/build); later runs reuse both, so only the first build is slow.
# Other arguments go to the benchmark (`live_events_bench --help`, the --capacity options).
# ORVO_BENCH_BUILD names another build directory. The table goes to standard output and to
# <build>/capacity.md; progress goes to standard error.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVO_BENCH_BUILD:-build-bench}"
[[ "$build" = /* ]] || build="$root/$build"

compare=""
args=()
while (($#)); do
    case "$1" in
        --compare)
            [[ $# -ge 2 ]] || { echo "capacity.sh: --compare needs a revision" >&2; exit 2; }
            compare="$2"
            shift 2
            ;;
        --compare=*)
            compare="${1#--compare=}"
            shift
            ;;
        *)
            args+=("$1")
            shift
            ;;
    esac
done

release_build() {  # source dir, build dir, targets...
    local source="$1" dir="$2"
    shift 2
    cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_TESTS=OFF "-DORVO_BUILD_BENCH=$BENCH" >/dev/null
    nice -n 10 cmake --build "$dir" -j"$(nproc)" --target "$@" >&2
}

# The column heading of a checkout: its commit, and whether the server's sources differ from it.
label_of() {
    local tree="$1" extra="$2" sha
    sha="$(git -C "$tree" rev-parse --short HEAD)"
    if [[ -n "$(git -C "$tree" status --porcelain --untracked-files=no -- src web CMakeLists.txt)" ]]; then
        sha="$sha + uncommitted changes"
    fi
    echo "\`$sha\`${extra:+ ($extra)}"
}

echo "==> building $build" >&2
BENCH=ON release_build "$root" "$build" orvo_assistance_ui live_events_bench
bench_args=(--capacity --server "$build/orvo_assistance_ui" --label "$(label_of "$root" "")")

if [[ -n "$compare" ]]; then
    sha="$(git -C "$root" rev-parse --verify --quiet "$compare^{commit}")" ||
        { echo "capacity.sh: no commit named $compare" >&2; exit 2; }
    base="$root/build-capacity-$(tr -c 'A-Za-z0-9._-' '_' <<<"$compare" | sed 's/_$//')"
    if [[ -e "$base/src/.git" ]]; then
        git -C "$base/src" checkout --quiet --detach "$sha"
    else
        mkdir -p "$base"
        git -C "$root" worktree add --quiet --detach "$base/src" "$sha"
    fi
    # The web build tools and vendored scripts come from the lockfile's packages, not from git.
    [[ -e "$base/src/web/node_modules" ]] || ln -s "$root/web/node_modules" "$base/src/web/node_modules"
    echo "==> building $compare ($(git -C "$root" rev-parse --short "$sha")) in $base/build" >&2
    BENCH=OFF release_build "$base/src" "$base/build" orvo_assistance_ui
    bench_args+=(--baseline-server "$base/build/orvo_assistance_ui" --baseline-label "$(label_of "$base/src" "$compare")")
fi

echo "==> live_events_bench --capacity (load average now: $(cut -d' ' -f1-3 /proc/loadavg))" >&2
"$build/bench/live_events_bench" "${bench_args[@]}" "${args[@]}" | tee "$build/capacity.md"
