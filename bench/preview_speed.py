#!/usr/bin/python3
"""How quickly the preview's page follows a slider, from the browser's own
performance marks (a benchmark, not a test: it reports and asserts nothing).

  /usr/bin/python3 bench/preview_speed.py build/bin/quiltora [--moves 60]

Over a 1920x1080 input, for the default controls and again with stroke and
drop shadow: the time from each slider input event to the frame it caused
drawn on the canvas (median and 95th percentile, with the resolutions used),
and from the last move to the full-resolution frame drawn.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "browser"))
import preview_harness as harness  # noqa: E402

LOOKS = {
    "default controls": [],
    "stroke and drop shadow": ["--stroke-size", "4", "--dropshadow-on", "--dropshadow-blur", "6",
                               "--dropshadow-distance", "8"],
}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def drag(session, moves, gap):
    """Moves the Tile Size slider `moves` times, each input `gap` seconds
    after the frame of the one before was drawn, as a hand dragging does."""
    index = session.js("return document.querySelector('.control[data-name=\"Tile Size\"]').dataset.index")
    session.js("performance.clearMarks(); performance.clearMeasures(); performance.clearResourceTimings();"
               "performance.setResourceTimingBufferSize(100000);")
    for i in range(moves):
        value = 40 + (i % 25) * 1.5
        session.js("""
            const r = document.querySelector('.control[data-index="%s"] input[type=range]');
            r.value = %r; r.dispatchEvent(new Event('input'));""" % (index, value))
        session.wait(lambda d: d.execute_script(
            "const p = window.quiltoraPreview; return !p.busy && !p.pending"), 30)
        time.sleep(gap)
    last = session.js("return window.quiltoraPreview.inputCount")
    session.wait(lambda d: d.execute_script(
        "return performance.getEntriesByName('full-%d').length > 0" % last), 60)
    quick = session.js("return performance.getEntriesByType('measure').filter(m => m.name.startsWith('quick-'))"
                       ".map(m => [m.duration, m.detail.downsample, m.detail.width, m.detail.height])")
    full = session.js("return performance.getEntriesByName('full-%d')[0].duration" % last)
    # The requests, with the server's own account of its time (Server-Timing).
    requests = session.js("""return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/'))
        .map(e => ({kind: e.name.split('/api/')[1].split('?')[0], duration: e.duration,
                    transfer: e.responseEnd - e.responseStart, end: e.responseEnd,
                    server: Object.fromEntries(e.serverTiming.map(t => [t.name, t.duration]))}))""")
    return quick, full, requests


def where_time_goes(requests):
    """Medians of the parts of a quick frame and of the last full frame."""
    controls = [r["duration"] for r in requests if r["kind"] == "control"]
    renders = [r for r in requests if r["kind"] == "render"]
    quick, full = renders[:-1], renders[-1]
    med = lambda rs, f: statistics.median([f(r) for r in rs]) if rs else float("nan")  # noqa: E731
    parts = [
        ("change sent and panel updated", statistics.median(controls) if controls else float("nan")),
        ("module render (host's renderFrame)", med(quick, lambda r: r["server"].get("render", 0))),
        ("pixels made ready", med(quick, lambda r: r["server"].get("convert", 0))),
        ("rest of the request", med(quick, lambda r: r["duration"] - r["server"].get("render", 0)
                                    - r["server"].get("convert", 0) - r["transfer"])),
        ("reply's bytes received", med(quick, lambda r: r["transfer"])),
    ]
    text = "    quick frame: " + ", ".join("%s %.1f ms" % p for p in parts)
    text += "\n    full frame: module render %.1f ms, pixels made ready %.1f ms, reply's bytes received %.1f ms, " \
            "request in all %.1f ms" % (full["server"].get("render", 0), full["server"].get("convert", 0),
                                         full["transfer"], full["duration"])
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--moves", type=int, default=60)
    parser.add_argument("--gap", type=float, default=0.016, help="seconds between a frame drawn and the next move")
    options = parser.parse_args()
    exe = os.path.abspath(options.exe)
    folder = tempfile.mkdtemp(prefix="quiltora-speed-")
    image = os.path.join(folder, "input.png")
    subprocess.run([exe, "render", "-q", "-o", image, "--size", "1920x1080", "--opacity", "0"], check=True,
                   timeout=120)
    sessions = []
    harness.stop_on_signals(sessions)
    for name, args in LOOKS.items():
        with harness.Session(exe, ["-i", image, *args], width=1600, height=1000) as session:
            sessions[:] = [session]
            harness.wait_for_full_frame(session)
            drag(session, 5, options.gap)  # warm up: the page learns the render's speed
            quick, full, requests = drag(session, options.moves, options.gap)
        times = [q[0] for q in quick]
        resolutions = sorted({"%dx%d (1/%d)" % (q[2], q[3], q[1]) for q in quick})
        print("%s, 1920x1080 input, %d moves drawn of %d:" % (name, len(quick), options.moves))
        print("  input to frame drawn while dragging: median %.1f ms, 95th percentile %.1f ms, at %s"
              % (statistics.median(times), percentile(times, 95), ", ".join(resolutions)))
        print("  last move to full resolution drawn: %.1f ms (after a rest of 60 ms)" % full)
        print("  where the time goes (medians):")
        print(where_time_goes(requests))
    os.remove(image)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
