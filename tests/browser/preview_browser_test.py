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
        # Quick frames came at a reduced resolution while it moved.
        quick = s.js("return performance.getEntriesByType('measure').filter(m => m.name.startsWith('quick-'))"
                     ".map(m => m.detail.downsample)")
        self.assertTrue(quick and all(n > 1 for n in quick), quick)

        # A value out of range is refused beside its control, in the control's own words.
        box = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input[type=number]")
        box.clear()
        box.send_keys("99999\n")
        error = row(s, "Tile Size").find_element(By.CLASS_NAME, "error")
        # (Clearing the box sends "" first, refused as no number; the last answer stays.)
        s.wait(lambda d: error.text == "Tile Size must be between 2 and 2000", 20)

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
        tile = row(s, "Tile Size").find_element(By.CSS_SELECTOR, "input[type=number]")
        self.assertEqual(float(tile.get_attribute("value")), 40)
        s.js("const f = document.getElementById('frame'); f.value = 12; f.dispatchEvent(new Event('change'));")
        harness.wait_for_full_frame(s)
        self.assertEqual(s.js("return window.quiltoraPreview.drawn.frame"), 12)
        assert_canvas_is(self, s, render_ppm(self.folder, ["--size", SIZE, "--preset",
                                                           os.path.join(ROOT, "presets", "drift.json"),
                                                           "--frames", "12"]))

        # Save preset: the --save file holds the values, keyframes and all.
        s.driver.find_element(By.ID, "save-preset").click()
        s.wait(lambda d: d.find_element(By.ID, "message").text.startswith("saved"), 20)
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


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--screenshot")
    options, rest = parser.parse_known_args()
    EXE = os.path.abspath(options.exe)
    SCREENSHOT = options.screenshot and os.path.abspath(options.screenshot)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
