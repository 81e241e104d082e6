#!/usr/bin/python3
"""quiltora preview in a real browser (headless chromium): the panel follows
the module, a moved slider draws the command's frame, presets load and save.

  /usr/bin/python3 tests/browser/preview_browser_test.py BUILD/bin/quiltora [--screenshot FILE]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import preview_harness as harness  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXE = None
SCREENSHOT = None
SIZE = "480x270"


def row(session, name):
    return session.driver.find_element(By.CSS_SELECTOR, '.control[data-name="%s"]' % name)


def shown(session, name):
    return "hidden" not in row(session, name).get_attribute("class").split()


def render_ppm(folder, args):
    out = os.path.join(folder, "expected.ppm")
    done = subprocess.run([EXE, "render", "-q", "-o", out, *args], cwd=folder, capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise AssertionError("render failed: " + done.stderr)
    width, height, rgb = harness.read_ppm(out)
    os.remove(out)
    return width, height, rgb


def assert_canvas_is(test, session, expected):
    width, height, rgba = harness.canvas_pixels(session)
    ew, eh, rgb = expected
    test.assertEqual((width, height), (ew, eh))
    test.assertEqual(set(rgba[3::4]), {255}, "the frame is opaque")
    drawn = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)
    if drawn != rgb:
        differing = sum(1 for i in range(0, len(rgb), 3) if drawn[i:i + 3] != rgb[i:i + 3])
        test.fail("%d of %d pixels differ from the command's frame" % (differing, width * height))


class PreviewInBrowser(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.realpath(__import__("tempfile").mkdtemp(prefix="quiltora-page-"))
        self.saved = os.path.join(self.folder, "saved.json")
        self.session = harness.Session(EXE, ["--size", SIZE, "--save", self.saved])
        harness.stop_on_signals([self.session])

    def tearDown(self):
        status = self.session.close()
        shutil.rmtree(self.folder, ignore_errors=True)
        self.assertEqual(status, 128 + 15, "the preview ends with 128 + SIGTERM")

    def test_panel_view_and_presets(self):
        s = self.session
        harness.wait_for_full_frame(s)
        # The view at the module's defaults is the command's default frame.
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE]))

        # Shape: the controls each shape has appear, the others go.
        shape = Select(row(s, "Shape").find_element(By.TAG_NAME, "select"))
        cases = {"polygon": {"Edges": True, "Layer": False}, "layer": {"Edges": False, "Layer": True},
                 "circle": {"Edges": False, "Layer": False}}
        for choice, expected in cases.items():
            shape.select_by_value(choice)
            for name, visible in expected.items():
                s.wait(lambda d, n=name, v=visible: shown(s, n) == v, 20)
            # As quiltora panel says for the same value.
            panel = subprocess.run([EXE, "panel", "--shape", choice], capture_output=True, text=True, timeout=60).stdout
            for name in expected:
                line = next(l for l in panel.splitlines() if l.startswith(name + " "))
                self.assertEqual("shown" in line.split(), shown(s, name), line)
        shape.select_by_value("polygon")
        s.wait(lambda d: shown(s, "Edges"), 20)

        # Drag the Tile Size slider: the frame drawn once it rests is the command's.
        slider = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input[type=range]")
        before = slider.get_attribute("value")
        ActionChains(s.driver).click_and_hold(slider).move_by_offset(-30, 0).move_by_offset(-15, 0).release().perform()
        value = slider.get_attribute("value")
        self.assertNotEqual(value, before, "the slider moved")
        harness.wait_for_full_frame(s)
        s.wait(lambda d: s.js("return window.quiltoraPreview.values[%s]" % row(s, "Tile Size").get_attribute(
            "data-index")) is not None, 10)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--shape", "polygon", "--tile-size", value]))
        # Frames came while it moved, each input credited once to the first frame showing it.
        latencies = s.js("return window.quiltoraPreview.live.latencies")
        self.assertTrue(any(l["moving"] for l in latencies), latencies)
        ids = [l["id"] for l in latencies]
        self.assertEqual(len(ids), len(set(ids)))

        # A value out of range is refused beside its control, in the control's own
        # words, and the box holds the value the render uses again.
        box = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input.number")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("99999\n")
        error = row(s, "Tile Size").find_element(By.CLASS_NAME, "error")
        s.wait(lambda d: error.text == "Tile Size must be between 2 and 2000", 20)
        s.wait(lambda d: box.get_attribute("value") == value, 20)
        # A value taken since clears what was said of the one refused.
        self.set_box("Tile Size", "45")
        s.wait(lambda d: error.text == "", 20)
        self.set_box("Tile Size", value)
        harness.wait_for_full_frame(s)

        # Copy command: the line renders the frame on view.
        s.driver.find_element(By.ID, "copy-command").click()
        s.wait(lambda d: d.find_element(By.ID, "command").text.startswith("quiltora render"), 20)
        line = s.driver.find_element(By.ID, "command").text
        self.assertIn("--tile-size " + value, line)

        # Load a keyframed preset: its values, and a frame slider over its keyframes.
        s.driver.find_element(By.ID, "preset-file").send_keys(os.path.join(ROOT, "presets", "drift.json"))
        s.wait(lambda d: d.find_element(By.ID, "message").text == "loaded drift.json", 20)
        self.assertTrue(s.driver.find_element(By.ID, "timeline").is_displayed())
        frame = s.driver.find_element(By.ID, "frame")
        self.assertEqual((frame.get_attribute("min"), frame.get_attribute("max")), ("1", "24"))
        tile = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input.number")
        self.assertEqual(float(tile.get_attribute("value")), 40)
        s.js("const f = document.getElementById('frame'); f.value = 12; f.dispatchEvent(new Event('change'));")
        harness.wait_for_full_frame(s)
        self.assertEqual(s.js("return window.quiltoraPreview.live.drawn.frame"), 12)
        # The command line shown no longer describes the old look once frames
        # of the new one settle, and saying so never talks over the page's last word.
        s.wait(lambda d: "--tile-size " + value not in d.find_element(By.ID, "command").text, 20)
        self.assertEqual(s.driver.find_element(By.ID, "message").text, "loaded drift.json")
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--preset",
                                                           os.path.join(ROOT, "presets", "drift.json"),
                                                           "--frames", "12"]))

        # Save preset: the --save file holds the values, keyframes and all.
        s.driver.find_element(By.ID, "save-preset").click()
        s.wait(lambda d: d.find_element(By.ID, "message").text.startswith("saved"), 20)
        # The command line shown now reads the saved preset.
        s.wait(lambda d: "--preset " + self.saved in d.find_element(By.ID, "command").text, 20)
        with open(self.saved) as f:
            saved = json.load(f)
        with open(os.path.join(ROOT, "presets", "drift.json")) as f:
            original = json.load(f)
        for key in original:
            self.assertIn(key, saved)
        self.assertEqual(saved["Tile Size"], 40)
        self.assertEqual(saved["Offset"], [{"frame": 1, "value": [240, 135]}, {"frame": 24, "value": [280, 135]}])
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--preset", self.saved, "--frames", "12"]))

        if SCREENSHOT:
            s.driver.save_screenshot(SCREENSHOT)

    def set_box(self, name, text):
        box = row(self.session, name).find_element(By.CSS_SELECTOR, "input.number")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys(text + "\n")
        return box

    def value_of(self, name):
        s = self.session
        return s.js("return window.quiltoraPreview.values[arguments[0]]", row(s, name).get_attribute("data-index"))

    def test_drag_shows_frames_and_settles_on_the_commands_frame(self):
        s = self.session
        harness.wait_for_full_frame(s)
        slider = row(s, "Angle").find_element(By.CSS_SELECTOR, "input[type=range]")
        chain = ActionChains(s.driver, duration=0).click_and_hold(slider)
        for _ in range(25):
            chain.pause(0.03).move_by_offset(2, 0)
        chain.release().perform()
        harness.wait_for_full_frame(s)
        latencies = s.js("return window.quiltoraPreview.live.latencies")
        moving = [l for l in latencies if l["moving"]]
        self.assertGreaterEqual(len(moving), 1, "frames were drawn while the slider moved")
        angle = self.value_of("Angle")
        self.assertNotEqual(float(angle), 15)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--angle", angle]))

    def test_zoom_pan_and_before(self):
        s = self.session
        harness.wait_for_full_frame(s)
        expected = render_ppm(self.folder, ["--size", SIZE, "--tile-size", "23"])
        self.set_box("Tile Size", "23")
        # 100%: the frame at full resolution, each of its pixels one on the screen.
        s.driver.find_element(By.CSS_SELECTOR, '#zoom button[data-zoom="1"]').click()
        harness.wait_for_full_frame(s)
        view = s.driver.find_element(By.ID, "view")
        self.assertEqual(s.js("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height]", view),
                         [480, 270])
        # (The Offset handle drawn over the frame is set aside for the picture.)
        s.js("document.querySelectorAll('.handle').forEach(h => h.style.visibility = 'hidden')")
        width, height, rgba = harness.read_png(view.screenshot_as_png)
        s.js("document.querySelectorAll('.handle').forEach(h => h.style.visibility = '')")
        self.assertEqual((width, height), (480, 270))
        on_screen = bytes(b for i, b in enumerate(rgba) if i % 4 != 3)
        self.assertTrue(on_screen == expected[2], "the screen shows the command's frame pixel for pixel")
        # 200%: twice the size, still rendered at full resolution; in a window
        # narrower than that, the wheel and a drag pan it.
        s.driver.set_window_size(1000, 760)
        s.driver.find_element(By.CSS_SELECTOR, '#zoom button[data-zoom="2"]').click()
        harness.wait_for_full_frame(s)
        self.assertEqual(s.js("return arguments[0].getBoundingClientRect().width", view), 960)
        where = lambda: s.js("const r = document.getElementById('frame-box').getBoundingClientRect(); return [r.left, r.top]")  # noqa: E731
        start = where()
        s.js("document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', {deltaX: 40, deltaY: 0, bubbles: true, cancelable: true}))")
        self.assertEqual(where(), [start[0] - 40, start[1]])
        stage = s.driver.find_element(By.ID, "stage")
        # (From a point well away from the Offset handle at the frame's centre.)
        ActionChains(s.driver).move_to_element_with_offset(stage, -200, -150).click_and_hold().move_by_offset(25, 0) \
            .release().perform()
        self.assertEqual(where(), [start[0] - 15, start[1]])
        # Fit again: the whole frame inside the stage.
        s.driver.find_element(By.CSS_SELECTOR, '#zoom button[data-zoom="fit"]').click()
        box = s.js("const r = document.getElementById('frame-box').getBoundingClientRect(),"
                   " t = document.getElementById('stage').getBoundingClientRect();"
                   " return r.left >= t.left && r.top >= t.top && r.right <= t.right && r.bottom <= t.bottom")
        self.assertTrue(box)
        # Before: the input without the effect; After: the effect again.
        s.driver.find_element(By.ID, "before").click()
        harness.wait_for_settled(s)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--opacity", "0"]))
        s.driver.find_element(By.ID, "before").click()
        harness.wait_for_full_frame(s)
        assert_canvas_is(self, s, expected)

    def test_undo_redo_and_reset(self):
        s = self.session
        harness.wait_for_full_frame(s)
        self.set_box("Tile Size", "60")
        harness.wait_for_full_frame(s)
        angle = self.set_box("Angle", "30")
        harness.wait_for_full_frame(s)
        self.assertEqual((float(self.value_of("Tile Size")), float(self.value_of("Angle"))), (60, 30))
        # Ctrl+Z in the very box that was typed in undoes the change, and the server renders it.
        steps = [
            (lambda: angle.send_keys(Keys.CONTROL, "z"), ["--tile-size", "60"]),
            (lambda: s.driver.find_element(By.ID, "undo").click(), []),
            (lambda: ActionChains(s.driver).key_down(Keys.CONTROL).key_down(Keys.SHIFT).send_keys("z")
             .key_up(Keys.SHIFT).key_up(Keys.CONTROL).perform(), ["--tile-size", "60"]),
            (lambda: ActionChains(s.driver).key_down(Keys.CONTROL).send_keys("y").key_up(Keys.CONTROL).perform(),
             ["--tile-size", "60", "--angle", "30"]),
            (lambda: row(s, "Angle").find_element(By.CLASS_NAME, "reset").click(), ["--tile-size", "60"]),
            (lambda: s.driver.find_element(By.ID, "reset-all").click(), []),
            (lambda: s.driver.find_element(By.ID, "undo").click(), ["--tile-size", "60"]),
        ]
        for i, (act, options) in enumerate(steps):
            with self.subTest(step=i, expected=options):
                act()
                harness.wait_for_full_frame(s)
                assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, *options]))
        self.assertEqual(row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input.number").get_attribute("value"), "60")

    def test_arrow_steps_values_and_labels(self):
        s = self.session
        harness.wait_for_full_frame(s)
        box = row(s, "Angle").find_element(By.CSS_SELECTOR, "input.number")
        box.click()
        # An arrow steps 0.1 degree, Shift and an arrow ten times that; the box
        # shows the value as typed, not the fixed point it is held in.
        for keys, shown in [((Keys.ARROW_UP,), "15.1"), ((Keys.SHIFT, Keys.ARROW_UP), "16.1"),
                            ((Keys.SHIFT, Keys.ARROW_UP), "17.1"), ((Keys.ARROW_DOWN,), "17")]:
            box.send_keys(*keys)
            harness.wait_for_full_frame(s)
            self.assertEqual(box.get_attribute("value"), shown)
            self.assertAlmostEqual(float(self.value_of("Angle")), float(shown), delta=1 / 65536)
        slider = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input[type=range]")
        slider.send_keys(Keys.SHIFT, Keys.ARROW_RIGHT)
        harness.wait_for_full_frame(s)
        self.assertEqual(float(self.value_of("Tile Size")), 60)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--angle", "17", "--tile-size", "60"]))
        # Labels and group titles whole: nothing cut off, groups by their names.
        cut = s.js("return [...document.querySelectorAll('.control label, legend')]"
                   ".filter(e => e.offsetParent && e.scrollWidth > e.clientWidth + 1).map(e => e.textContent)")
        self.assertEqual(cut, [])
        legends = [e.text for e in s.driver.find_elements(By.TAG_NAME, "legend")]
        self.assertIn("Stroke", legends)
        self.assertFalse([t for t in legends if "-" in t], legends)

    def test_offset_handle_drags_the_point(self):
        s = self.session
        harness.wait_for_full_frame(s)
        handle = s.driver.find_element(By.CSS_SELECTOR, ".handle")
        scale = s.js("return window.quiltoraPreview.viewer.scale")
        ActionChains(s.driver, duration=0).click_and_hold(handle).move_by_offset(20, 10).pause(0.05) \
            .move_by_offset(20, 10).release().perform()
        harness.wait_for_full_frame(s)
        offset = self.value_of("Offset")
        x, y = (float(v) for v in offset.split(","))
        self.assertAlmostEqual(x, 240 + 40 / scale, delta=1 / scale + 0.1)
        self.assertAlmostEqual(y, 135 + 20 / scale, delta=1 / scale + 0.1)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--offset", offset]))

    def test_animated_controls_are_marked_and_their_animation_removed(self):
        s = self.session
        harness.wait_for_full_frame(s)
        s.driver.find_element(By.ID, "preset-file").send_keys(os.path.join(ROOT, "presets", "drift.json"))
        s.wait(lambda d: d.find_element(By.ID, "message").text == "loaded drift.json", 20)
        harness.wait_for_full_frame(s)
        animated = lambda: sorted(e.get_attribute("data-name") for e in  # noqa: E731
                                  s.driver.find_elements(By.CSS_SELECTOR, ".control.animated"))
        self.assertEqual(animated(), ["Offset", "Phase"])
        # An edit of an animated control at a frame keeps it animated.
        s.js("const f = document.getElementById('frame'); f.value = 12; f.dispatchEvent(new Event('change'));")
        harness.wait_for_full_frame(s)
        phase_at_12 = self.value_of("Phase")
        drift_at_12 = render_ppm(self.folder, ["--size", SIZE, "--preset", os.path.join(ROOT, "presets", "drift.json"),
                                               "--frames", "12"])
        self.set_box("Phase", "33")
        harness.wait_for_full_frame(s)
        self.assertEqual(animated(), ["Offset", "Phase"])
        self.assertAlmostEqual(float(self.value_of("Phase")), 33, delta=1 / 65536)
        # Undone, the keyframe's old value, and the animation as it was.
        s.driver.find_element(By.ID, "undo").click()
        s.wait(lambda d: self.value_of("Phase") == phase_at_12, 20)
        harness.wait_for_full_frame(s)
        self.assertEqual(animated(), ["Offset", "Phase"])
        assert_canvas_is(self, s, drift_at_12)
        row(s, "Phase").find_element(By.CSS_SELECTOR, ".animation button").click()
        s.wait(lambda d: animated() == ["Offset"], 20)
        self.assertFalse(row(s, "Phase").find_element(By.CLASS_NAME, "animation").is_displayed())
        # Removing the animation is undone too: its keyframes come back.
        s.driver.find_element(By.ID, "undo").click()
        s.wait(lambda d: animated() == ["Offset", "Phase"], 20)
        harness.wait_for_full_frame(s)
        assert_canvas_is(self, s, drift_at_12)
        s.js("const f = document.getElementById('frame'); f.value = 24; f.dispatchEvent(new Event('change'));")
        harness.wait_for_full_frame(s)
        drift_at_24 = render_ppm(self.folder, ["--size", SIZE, "--preset", os.path.join(ROOT, "presets", "drift.json"),
                                               "--frames", "24"])
        assert_canvas_is(self, s, drift_at_24)
        # Reset all sets keyframes of the animated controls; undone, the look as it was.
        s.driver.find_element(By.ID, "reset-all").click()
        s.wait(lambda d: float(self.value_of("Tile Size")) == 50, 20)
        harness.wait_for_full_frame(s)
        s.driver.find_element(By.ID, "undo").click()
        s.wait(lambda d: float(self.value_of("Tile Size")) == 40, 20)
        harness.wait_for_full_frame(s)
        self.assertEqual(animated(), ["Offset", "Phase"])
        assert_canvas_is(self, s, drift_at_24)

    def test_presets_and_images_chosen_are_undone_and_redone(self):
        s = self.session
        harness.wait_for_full_frame(s)
        self.set_box("Tile Size", "60")
        harness.wait_for_full_frame(s)
        drift = os.path.join(ROOT, "presets", "drift.json")
        s.driver.find_element(By.ID, "preset-file").send_keys(drift)
        s.wait(lambda d: d.find_element(By.ID, "message").text == "loaded drift.json", 20)
        harness.wait_for_full_frame(s)
        tile = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input.number")
        self.assertEqual(tile.get_attribute("value"), "40")
        timeline = s.driver.find_element(By.ID, "timeline")
        cases = [("undo", "60", False, ["--tile-size", "60"]),
                 ("redo", "40", True, ["--preset", drift]),
                 ("undo", "60", False, ["--tile-size", "60"])]
        for button, value, keyed, options in cases:
            with self.subTest(button=button):
                s.driver.find_element(By.ID, button).click()
                s.wait(lambda d, v=value: tile.get_attribute("value") == v, 20)
                harness.wait_for_full_frame(s)
                self.assertEqual(timeline.is_displayed(), keyed)
                self.assertEqual(bool(s.driver.find_elements(By.CSS_SELECTOR, ".control.animated")), keyed)
                assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, *options]))
        # The edit before the preset is undone after it.
        s.driver.find_element(By.ID, "undo").click()
        s.wait(lambda d: tile.get_attribute("value") == "50", 20)
        harness.wait_for_full_frame(s)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE]))
        # Choosing an input image: undone, the image before it again.
        image = os.path.join(self.folder, "input.png")
        subprocess.run([EXE, "render", "-q", "-o", image, "--size", "320x200", "--shape", "polygon"], check=True,
                       timeout=120)
        s.driver.find_element(By.ID, "input-file").send_keys(image)
        for button, width, options in [(None, 320, ["-i", image]), ("undo", 480, ["--size", SIZE]),
                                       ("redo", 320, ["-i", image])]:
            with self.subTest(image=button):
                if button:
                    s.driver.find_element(By.ID, button).click()
                s.wait(lambda d, w=width: s.js("return window.quiltoraPreview.width") == w, 20)
                harness.wait_for_full_frame(s)
                assert_canvas_is(self, s, render_ppm(self.folder, options))

    def test_a_second_page_follows_the_first(self):
        s = self.session
        harness.wait_for_full_frame(s)
        first = s.driver.current_window_handle
        s.driver.switch_to.new_window("tab")
        s.driver.get(s.preview.url)
        s.wait(lambda d: d.execute_script("return document.body.dataset.ready === '1'"), 60)
        second = s.driver.current_window_handle
        # A change in either page: the other shows its value and renders it.
        looks = [(first, second, "Tile Size", "37", ["--tile-size", "37"]),
                 (second, first, "Angle", "-20", ["--tile-size", "37", "--angle", "-20"])]
        for here, there, name, value, options in looks:
            with self.subTest(control=name):
                s.driver.switch_to.window(here)
                harness.wait_for_full_frame(s)
                followed = s.js("return window.quiltoraPreview.live.followed")
                self.set_box(name, value)
                harness.wait_for_full_frame(s)
                # Its own change comes back with its frame: not rendered again.
                self.assertEqual(s.js("return window.quiltoraPreview.live.followed"), followed)
                s.driver.switch_to.window(there)
                box = row(s, name).find_element(By.CSS_SELECTOR, "input.number")
                s.wait(lambda d, b=box, v=value: b.get_attribute("value") == v, 30)
                harness.wait_for_full_frame(s)
                assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, *options]))
        # And Copy command there says the look both made.
        s.driver.find_element(By.ID, "copy-command").click()
        s.wait(lambda d: "--angle -20" in d.find_element(By.ID, "command").text, 20)
        self.assertIn("--tile-size 37", s.driver.find_element(By.ID, "command").text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--screenshot")
    options, rest = parser.parse_known_args()
    EXE = os.path.abspath(options.exe)
    SCREENSHOT = options.screenshot and os.path.abspath(options.screenshot)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
