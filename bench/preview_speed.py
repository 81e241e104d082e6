#!/usr/bin/python3
"""How closely the preview's page follows a real drag (a benchmark, not a
test: it reports and asserts nothing).

  /usr/bin/python3 bench/preview_speed.py build-release/bin/quiltora [--moves 60] [--gap 0.03] [--zoom fit|1|2]

Over a 1920x1080 input, for the default look and for stroke 4 with a drop
shadow blurred 20: the mouse holds a slider (Angle, then Tile Size) and moves
it continuously, one pixel every `gap` seconds, through chromium's own input
pipeline, then lets go. From the page's performance marks: the time from each
input event to the first frame drawn that shows it or a newer change (median
and 95th percentile, with the resolutions drawn), and from the last move to
the settled view (the frame at the view's resolution) drawn. The machine's
load is printed before and after.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "browser"))
import preview_harness as harness  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

LOOKS = {
    "default look": [],
    "stroke 4 + shadow blur 20": ["--stroke-size", "4", "--dropshadow-on", "--dropshadow-blur", "20"],
}
SLIDERS = ["Angle", "Tile Size"]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def drag(session, name, moves, gap):
    """Holds the slider and moves it one pixel at a time, `gap` seconds apart, then lets go."""
    slider = session.driver.find_element(By.CSS_SELECTOR, '.control[data-name="%s"] input[type=range]' % name)
    session.js("performance.clearMarks(); const l = window.quiltoraPreview.live; l.latencies = []; l.settled = [];")
    first = session.js("return window.quiltoraPreview.live.inputCount") + 1
    chain = ActionChains(session.driver, duration=0).click_and_hold(slider)
    for i in range(moves):
        chain.pause(gap).move_by_offset(1 if (i // 20) % 2 == 0 else -1, 0)
    chain.pause(gap).release().perform()
    harness.wait_for_settled(session, 120)
    # The settled frame is counted once it is drawn (the page notes it on the next animation frame).
    session.wait(lambda d: d.execute_script(
        "const l = window.quiltoraPreview.live; return l.settled.some(s => s.upTo === l.inputCount)"), 30)
    return session.js("""
        const l = window.quiltoraPreview.live, first = arguments[0];
        const marks = performance.getEntriesByType('mark').filter(m => m.name.startsWith('input-'))
            .map(m => ({id: +m.name.slice(6), at: m.startTime, moving: m.detail && m.detail.moving}))
            .filter(m => m.id >= first);
        const moved = marks.filter(m => m.moving);
        const last = moved.length ? moved[moved.length - 1] : null;
        const settled = l.settled.filter(s => s.upTo === l.inputCount);
        return {inputs: moved.length,
                latencies: l.latencies.filter(x => moved.some(m => m.id === x.id)).map(x => [x.ms, x.downsample, x.render]),
                settled: last && settled.length ? settled[settled.length - 1].at - last.at : null,
                settledAt: settled.length ? settled[settled.length - 1].downsample : null,
                view: [window.quiltoraPreview.viewer.scale, window.quiltoraPreview.width]};""", first)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--moves", type=int, default=60)
    parser.add_argument("--gap", type=float, default=0.03, help="seconds between two moves of the mouse")
    parser.add_argument("--zoom", default="fit", choices=["fit", "1", "2"], help="the view's zoom (1: 100%%)")
    options = parser.parse_args()
    exe = os.path.abspath(options.exe)
    folder = tempfile.mkdtemp(prefix="quiltora-speed-")
    image = os.path.join(folder, "input.png")
    subprocess.run([exe, "render", "-q", "-o", image, "--size", "1920x1080", "--opacity", "0"], check=True,
                   timeout=120)
    sessions = []
    harness.stop_on_signals(sessions)
    print("load before:", load())
    for look, args in LOOKS.items():
        with harness.Session(exe, ["-i", image, *args], width=1600, height=1000) as session:
            sessions[:] = [session]
            harness.wait_for_settled(session, 120)
            session.driver.find_element(By.CSS_SELECTOR, '#zoom button[data-zoom="%s"]' % options.zoom).click()
            harness.wait_for_settled(session, 120)
            for name in SLIDERS:
                drag(session, name, 10, options.gap)  # warm up: the page learns the render's speed
                r = drag(session, name, options.moves, options.gap)
                times = [x[0] for x in r["latencies"]]
                factors = sorted({x[1] for x in r["latencies"]})
                renders = [x[2] for x in r["latencies"]]
                scale, _ = r["view"]
                print("%s / %s: %d input events, view at %.0f%% (settles at 1/%s)" %
                      (look, name, r["inputs"], scale * 100, r["settledAt"]))
                if times:
                    print("  input -> frame drawn: median %.1f ms, p95 %.1f ms (%d credited, drawn at 1/%s)" %
                          (statistics.median(times), percentile(times, 95), len(times),
                           ", 1/".join(str(n) for n in factors)))
                    print("  the module's render of those frames: median %.1f ms" % statistics.median(renders))
                print("  last move -> settled view drawn: %s" %
                      ("%.1f ms" % r["settled"] if r["settled"] is not None else "not seen"))
    print("load after:", load())
    os.remove(image)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
