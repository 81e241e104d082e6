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
    session.js("performance.clearMarks(); performance.clearMeasures();")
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
    return quick, full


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
            quick, full = drag(session, options.moves, options.gap)
        times = [q[0] for q in quick]
        resolutions = sorted({"%dx%d (1/%d)" % (q[2], q[3], q[1]) for q in quick})
        print("%s, 1920x1080 input, %d moves drawn of %d:" % (name, len(quick), options.moves))
        print("  input to frame drawn while dragging: median %.1f ms, 95th percentile %.1f ms, at %s"
              % (statistics.median(times), percentile(times, 95), ", ".join(resolutions)))
        print("  last move to full resolution drawn: %.1f ms" % full)
    os.remove(image)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
