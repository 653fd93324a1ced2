#!/usr/bin/env python3
"""Timed runs of the game-frame benchmark (bench/game_frame): a frame of a game's shape, 2,000
changing draws, drawn by a guest through the runtime beside a plain Vulkan program drawing the
same frame on the same device in the same run, headless on lavapipe at 1000 Hz vblank.

    python3 bench/sample/time_game_frame.py [build folder] [runs] [--runtime PROGRAM]

Each run times, one after the other: the default configuration together with the plain
program's two forms (one vkCmdPushDescriptorSetKHR a draw; the ring bound once and a
push-constant index a draw), the runtime with DUSKREND_DRAW_PIPE=0 and with
DUSKREND_DRAW_PIPE=1; each run starts one configuration later than the run before, so that no
configuration always takes the same place (first, or right after the plain program's long run).
Every configuration's last frame is checked against the CPU reference (a mismatch is an error of
that run). It prints, as medians over the runs: frames per second, wall time per frame, the
runtime's CPU per frame, that of the draw path (the threads below) and per draw, the CPU of each
of the runtime's threads, the peer's recording CPU and wall per frame; and
the ratios: draw path ÷ the peer's push-descriptor recording (alone, and with the reset of its
spent command buffer, which the runtime's recorder pays inside its draw path), the default's
wall ÷ the peer's faster form's wall, and each configuration's wall ÷ the default's.

The draw path: the threads that do draw work, by the names they give themselves (the kernel
keeps 15 characters of a name): the command processor, the draw-record thread, the Vulkan
recorder, the draw scanner and the preparation workers, the texture-bind helper.

--runtime PROGRAM  runs the guest with another duskrend (another build's: a before-and-after
                   pair on one guest image and one peer).
--pairs PROGRAM    instead, the default configuration alone, this build's duskrend and PROGRAM
                   in turn, `runs` times each, each pair starting with the program the pair
                   before ended with: per pair and as medians, the command processor's and the
                   draw path's CPU per frame (a change too small for the sets' noise shows in
                   pairs run seconds apart).

The pipelines are warm in the disk cache (one unmeasured run first). Reports figures only; it
never fails on time.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

DRAWS = 2000

# Full thread names; the kernel reports their first 15 characters.
DRAW_PATH = {
    "command processor": ("Vexel:GpuCommandProcessor",),
    "draw-record": ("duskrend:DrawRec",),
    "recorder": ("duskrend:VkRecorder",),
    "preparation": ("duskrend:DrawScan", "duskrend:DrawPrep"),
    "texture-bind helper": ("duskrend:TexBind",),
}
COUNTER_PREFIX = "cpu_ms_per_frame "

CONFIGURATIONS = (
    ("default", {}, True),
    ("DUSKREND_DRAW_PIPE=0", {"DUSKREND_DRAW_PIPE": "0"}, False),
    ("DUSKREND_DRAW_PIPE=1", {"DUSKREND_DRAW_PIPE": "1"}, False),
)


def draw_path_part(thread):
    """The draw-path part a thread (by its 15-character name) belongs to, or None."""
    for part, names in DRAW_PATH.items():
        if any(thread == name[:15] or (name.endswith("DrawPrep") and
                                       thread.startswith(name[:15])) for name in names):
            return part
    return None


def run_bench(bench, env, with_peers):
    """The benchmark's rows of one run: {row name: row}."""
    pattern = "^BM_GameFrame" if with_peers else "^BM_GameFrameRuntime"
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run([bench, f"--benchmark_filter={pattern}",
                               f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                              env=env, capture_output=True, text=True)
        try:
            rows = json.load(out).get("benchmarks", [])
        except json.JSONDecodeError:
            rows = []
    if done.returncode != 0 and not rows:
        print(f"game_frame_bench failed (exit {done.returncode}): {done.stderr[-400:]}")
    table = {}
    for row in rows:
        name = row["name"].split("/iterations")[0]
        if row.get("error_occurred"):
            print(f"{name}: {row.get('error_message', 'error')}")
            continue
        table[name] = row
    return table


def runtime_figures(row):
    threads = {key[len(COUNTER_PREFIX):]: value for key, value in row.items()
               if key.startswith(COUNTER_PREFIX)}
    parts = {}
    for thread, ms in threads.items():
        part = draw_path_part(thread)
        if part:
            parts[part] = parts.get(part, 0.0) + ms
    runtime = sum(ms for thread, ms in threads.items()
                  if thread.startswith(("duskrend:", "Vexel:")))
    return {
        "fps": row["frames_per_s"],
        "wall": row["wall_ms_per_frame"],
        "runtime": runtime,
        "draw path": sum(parts.values()),
        "parts": parts,
        "threads": threads,
    }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def run_pairs(bench, base, build, other, runs):
    """This build's runtime and `other` in turn, the default configuration without the peers."""
    programs = {"this build": os.path.abspath(os.path.join(build, "runtime", "duskrend")),
                "other": os.path.abspath(other)}
    figures = {label: [] for label in programs}
    with tempfile.TemporaryDirectory() as user:
        env = dict(base, GAME_FRAME_USER=user)
        for program in programs.values():
            run_bench(bench, dict(env, GAME_FRAME_RUNTIME=program), False)  # warm
        for i in range(runs):
            # Each pair starts with the other program than the pair before: the second of a
            # pair ran a little faster in every place.
            order = list(programs.items())
            if i % 2 == 1:
                order.reverse()
            for label, program in order:
                row = run_bench(bench, dict(env, GAME_FRAME_RUNTIME=program),
                                False).get("BM_GameFrameRuntime")
                figures[label].append(runtime_figures(row) if row else None)
            line = []
            for label in programs:
                got = figures[label][-1]
                line.append(f"{label} " + ("failed" if got is None else
                                           f"{got['parts'].get('command processor', 0.0):.2f}"
                                           f" / {got['draw path']:.2f} ms"))
            print(f"pair {i + 1} (load {os.getloadavg()[0]:.1f}), command processor / draw path: "
                  + "; ".join(line))
    print(f"\nmedians of {runs} pairs (ms per frame):")
    for label in programs:
        runs_done = [r for r in figures[label] if r is not None]
        processor = median([r["parts"].get("command processor", 0.0) for r in runs_done])
        path = median([r["draw path"] for r in runs_done])
        print(f"  {label:<12} command processor {processor:.3f}, draw path {path:.3f}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("runs", nargs="?", type=int, default=3)
    parser.add_argument("--runtime", default=None)
    parser.add_argument("--pairs", default=None)
    args = parser.parse_args()
    bench = os.path.join(args.build, "bench", "game_frame", "game_frame_bench")
    if not os.access(bench, os.X_OK):
        print(f"{bench} is not built (cmake --build {args.build} --target game_frame_bench)")
        return 1
    base = dict(os.environ, DUSKREND_GPU_HEADLESS="1", DUSKREND_READBACK_LINEAR="1",
                DUSKREND_VBLANK_HZ="1000")
    base.setdefault("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.json")
    for name in ("DUSKREND_DRAW_PIPE", "GAME_FRAME_RUNTIME"):
        base.pop(name, None)
    if args.pairs:
        return run_pairs(bench, base, args.build, args.pairs, args.runs)
    if args.runtime:
        base["GAME_FRAME_RUNTIME"] = os.path.abspath(args.runtime)
    results = {name: [] for name, _, _ in CONFIGURATIONS}
    peers = {"push": [], "ring": []}
    with tempfile.TemporaryDirectory() as user:
        base["GAME_FRAME_USER"] = user
        run_bench(bench, base, False)  # fills the disk cache
        for i in range(args.runs):
            loads = {}
            turn = i % len(CONFIGURATIONS)
            for name, extra, with_peers in CONFIGURATIONS[turn:] + CONFIGURATIONS[:turn]:
                table = run_bench(bench, dict(base, **extra), with_peers)
                loads[name] = os.getloadavg()[0]
                row = table.get("BM_GameFrameRuntime")
                results[name].append(runtime_figures(row) if row else None)
                if with_peers:
                    for form, key in (("push", "BM_GameFramePeer/form:0"),
                                      ("ring", "BM_GameFramePeer/form:1")):
                        peer = table.get(key)
                        peers[form].append(None if peer is None else {
                            "fps": peer["frames_per_s"], "wall": peer["wall_ms_per_frame"],
                            "recording": peer["recording_ms_per_frame"],
                            "reset": peer.get("reset_ms_per_frame", 0.0)})
            in_order = (loads[name] for name, _, _ in CONFIGURATIONS)
            line = [f"run {i + 1} (load {', '.join(f'{load:.1f}' for load in in_order)}):"]
            for name, _, _ in CONFIGURATIONS:
                got = results[name][-1]
                line.append(f"{name} " + ("failed" if got is None else
                                          f"{got['wall']:.1f} ms/frame, draw path "
                                          f"{got['draw path']:.2f} ms"))
            for form in ("push", "ring"):
                got = peers[form][-1]
                line.append(f"peer {form} " + ("failed" if got is None else
                                               f"{got['wall']:.1f} ms/frame, recording "
                                               f"{got['recording']:.2f} ms"))
            print("  ".join(line[:1]) + " " + "; ".join(line[1:]))

    print(f"\nmedians of {args.runs} runs, {DRAWS} draws a frame "
          f"(load now {os.getloadavg()[0]:.1f}, {os.cpu_count()} processors):")
    print(f"{'configuration':<24}{'frames/s':>10}{'wall ms':>10}{'runtime CPU ms':>16}"
          f"{'draw path ms':>14}{'per draw us':>13}")
    figures = {}
    for name, _, _ in CONFIGURATIONS:
        runs = [r for r in results[name] if r is not None]
        if not runs:
            print(f"{name:<24} no run passed")
            continue
        f = {key: median([r[key] for r in runs]) for key in ("fps", "wall", "runtime",
                                                             "draw path")}
        figures[name] = f
        print(f"{name:<24}{f['fps']:>10.1f}{f['wall']:>10.2f}{f['runtime']:>16.2f}"
              f"{f['draw path']:>14.2f}{f['draw path'] * 1000 / DRAWS:>13.2f}")
    peer_figures = {}
    for form, label in (("push", "peer, push descriptors"), ("ring", "peer, ring + index")):
        runs = [r for r in peers[form] if r is not None]
        if not runs:
            print(f"{label:<24} no run passed")
            continue
        f = {key: median([r[key] for r in runs])
             for key in ("fps", "wall", "recording", "reset")}
        peer_figures[form] = f
        print(f"{label:<24}{f['fps']:>10.1f}{f['wall']:>10.2f}{'(recording)':>16}"
              f"{f['recording']:>14.2f}{f['recording'] * 1000 / DRAWS:>13.2f}"
              f"  (reset {f['reset']:.2f})")

    print("\nCPU ms per frame by thread (medians):")
    for name, _, _ in CONFIGURATIONS:
        runs = [r for r in results[name] if r is not None]
        if not runs:
            continue
        threads = sorted({t for r in runs for t in r["threads"]})
        rows = [(t, median([r["threads"].get(t, 0.0) for r in runs])) for t in threads]
        rows = [(t, ms) for t, ms in rows if ms >= 0.01]
        rows.sort(key=lambda item: -item[1])
        parts = {p: median([r["parts"].get(p, 0.0) for r in runs]) for p in DRAW_PATH}
        print(f"  {name}: draw path " +
              ", ".join(f"{part} {ms:.2f}" for part, ms in parts.items()))
        for thread, ms in rows:
            mark = " (draw path)" if draw_path_part(thread) else ""
            print(f"    {thread:<18}{ms:>9.3f}{mark}")

    print("\nratios (medians):")
    default = figures.get("default")
    push = peer_figures.get("push")
    faster = min(peer_figures.values(), key=lambda f: f["wall"]) if peer_figures else None
    if default and push:
        print(f"  draw path CPU per frame / the peer's push-descriptor recording: "
              f"{default['draw path']:.2f} / {push['recording']:.2f} ms = "
              f"{default['draw path'] / push['recording']:.2f}")
        # The runtime's recorder frees its spent commands inside vkBeginCommandBuffer, on the
        # draw path; the peer resets its pool outside the recording it times.
        with_reset = push["recording"] + push["reset"]
        print(f"  draw path CPU per frame / the peer's recording and its reset: "
              f"{default['draw path']:.2f} / {with_reset:.2f} ms = "
              f"{default['draw path'] / with_reset:.2f}")
    if default and faster:
        print(f"  default wall per frame / the peer's faster form's wall: "
              f"{default['wall']:.2f} / {faster['wall']:.2f} ms = "
              f"{default['wall'] / faster['wall']:.2f}")
    if default:
        for name, f in figures.items():
            print(f"  {name} wall per frame {f['wall']:.2f} ms "
                  f"({f['wall'] / default['wall']:.2f} of the default's)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
