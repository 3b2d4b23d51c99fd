#!/usr/bin/env bash
# Fuzzes the engine library with libFuzzer (clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer). Three targets, each in fuzz/<target>/:
#   engine     the order book against the reference engine, checked after every step
#   simulator  the order-overlay simulator: its self-check, an untouched market book,
#              and the rules every fill must keep
#   level2     level-2 views of an MBO stream (they rebuild the recorded book, and
#              the MBP records stand for the same updates) and the level-2 venue
# For each target: builds it into fuzz/build/, replays the committed inputs in
# corpus/ and regressions/, then fuzzes for SECONDS (default 120) on a scratch copy
# of the corpus, so the committed one never grows. Exits non-zero on the first
# crash; its input is kept in fuzz/build/<target>/.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET ...]   (default: every target)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
seconds="${1:-120}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(engine simulator level2)

if ! command -v clang++-14 >/dev/null 2>&1 ||
   [ ! -f "$(clang++-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
    echo "==> installing clang-14 and its sanitizer runtimes"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y clang-14 libclang-rt-14-dev
fi

sources_engine=("$ROOT/engine/matching_engine.cpp" "$ROOT/engine/invariants.cpp"
                "$ROOT/engine/reference/matching_engine.cpp" "$ROOT/engine/reference/invariants.cpp")
sources_simulator=("$ROOT/engine/overlay_simulator_book.cpp" "$ROOT/engine/overlay_simulator_fills.cpp"
                   "$ROOT/engine/overlay_simulator_actions.cpp" "$ROOT/engine/overlay_simulator_replay.cpp")
sources_level2=("${sources_simulator[@]}" "$ROOT/engine/l2_feed.cpp" "$ROOT/engine/l2_simulator.cpp")
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in "${targets[@]}"; do
    case "$target" in
        engine) sources=("${sources_engine[@]}") ;;
        simulator) sources=("${sources_simulator[@]}") ;;
        level2) sources=("${sources_level2[@]}") ;;
        *) echo "unknown fuzz target: $target (engine, simulator, level2)" >&2; exit 2 ;;
    esac
    out="$ROOT/fuzz/build/$target"
    bin="$out/${target}_fuzz"
    mkdir -p "$out"
    echo "==> building $bin"
    clang++-14 -std=c++20 -g -O1 -Wall -Wextra \
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
        -I"$ROOT/engine" "$ROOT/fuzz/$target/${target}_fuzz.cpp" \
        "${sources[@]}" -o "$bin"

    flags=(-max_len=4096 -timeout=10 -artifact_prefix="$out/")
    mapfile -t saved < <(find "$ROOT/fuzz/$target/corpus" "$ROOT/fuzz/$target/regressions" -type f 2>/dev/null | sort)
    echo "==> replaying ${#saved[@]} committed inputs"
    if [ "${#saved[@]}" -gt 0 ]; then
        "$bin" "${flags[@]}" "${saved[@]}" 2>"$out/replay.log" || { cat "$out/replay.log" >&2; exit 1; }
    fi

    work="$(mktemp -d)"
    cp "$ROOT/fuzz/$target/corpus"/* "$work"/ 2>/dev/null || true
    echo "==> fuzzing $target for ${seconds}s (log: $out/fuzz.log)"
    status=0
    nice -n 10 "$bin" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 "$work" \
        2>"$out/fuzz.log" || status=$?
    rm -rf "$work"
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)"
    echo "==> executions run: ${executions:-unknown}"
    if [ "$status" -ne 0 ]; then
        tail -n 60 "$out/fuzz.log" >&2
        echo "==> fuzzing $target failed (exit $status); crashing input in $out/" >&2
        exit "$status"
    fi
    echo "==> no crash"
done
