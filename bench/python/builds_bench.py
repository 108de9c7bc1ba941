"""Before/after of the query path through Python: the same synthetic store,
held-out sessions and prefixes as query_bench.py, timed with each build
directory's _vosket in turn (a fresh process per build and run, runs
interleaved), so that the ratios come from one run.

Per model: evaluate_leave_one_out over the first --loo held-out sessions
(k 10), and recommend(prefix, 20) over the first --prefixes prefixes; thread
CPU time, median of --runs runs. The metric values of every build are
printed too: they must agree to the last digit.

Usage: python3 bench/python/builds_bench.py DIR_BEFORE DIR_AFTER [--runs 5]
           [--loo 3000] [--prefixes 2000] [--sessions N] [--items N]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MODELS = ("Sknn", "VSknn", "SSknn")


def child(args) -> int:
    import query_bench
    import synth  # noqa: F401  (query_bench's data helpers need it on the path)

    import _vosket as vk

    data, train, prefixes, seqs, _ = query_bench.training_sequences(args)
    held_out = [data.session(s).tolist() for s in range(train.num_sessions, data.num_sessions)][: args.loo]
    prefixes = prefixes[: args.prefixes]
    out = {}
    for name in MODELS:
        model = getattr(vk, name).fit(seqs)
        t0 = time.thread_time()
        report = model.evaluate_leave_one_out(held_out, 10)
        loo = time.thread_time() - t0
        times = []
        for q in prefixes:
            t0 = time.thread_time_ns()
            model.recommend(q, 20)
            times.append(time.thread_time_ns() - t0)
        out[name] = {"loo_seconds": loo, "recommend_median": statistics.median(times) * 1e-9,
                     "mrr": report.mrr, "hit_rate": report.hit_rate}
    print(json.dumps(out))
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("builds", nargs="+", type=Path)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--loo", type=int, default=3000)
    ap.add_argument("--prefixes", type=int, default=2000)
    ap.add_argument("--sessions", type=int, default=1_000_000)
    ap.add_argument("--items", type=int, default=100_000)
    ap.add_argument("--queries", type=int, default=10_000)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)
    runs: dict[int, list[dict]] = {b: [] for b in range(len(args.builds))}
    for run in range(args.runs):
        for b, build in enumerate(args.builds):
            env = dict(os.environ, PYTHONPATH=str(build.resolve()))
            cmd = [sys.executable, __file__, str(build), "--child", "--loo", str(args.loo),
                   "--prefixes", str(args.prefixes), "--sessions", str(args.sessions),
                   "--items", str(args.items), "--queries", str(args.queries)]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
            runs[b].append(json.loads(out.stdout.strip().splitlines()[-1]))
        print(f"run {run + 1}/{args.runs} done", file=sys.stderr)
    print(f"{args.loo} leave-one-out queries and {args.prefixes} recommend(prefix, 20) calls per model, "
          f"median of {args.runs} runs (thread CPU time); speed-ups over the first build")
    print("| model | build | LOO s | LOO speed-up | recommend median us | recommend speed-up | mrr |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for name in MODELS:
        loo0 = statistics.median(r[name]["loo_seconds"] for r in runs[0])
        rec0 = statistics.median(r[name]["recommend_median"] for r in runs[0])
        for b, build in enumerate(args.builds):
            loo = statistics.median(r[name]["loo_seconds"] for r in runs[b])
            rec = statistics.median(r[name]["recommend_median"] for r in runs[b])
            print(f"| {name} | {build} | {loo:.3f} | {loo0 / loo:.2f}x | {rec * 1e6:.1f} | {rec0 / rec:.2f}x | "
                  f"{runs[b][0][name]['mrr']!r} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
