"""quiltora preview and headless chromium, started together and always
stopped together: the browser test and the speed script share this.

Debian's chromium runs through chromium-driver and Debian's python3-selenium
(run with /usr/bin/python3). Nothing is fetched: the browser starts with the
background networking that would reach the network turned off.
"""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


class Preview:
    """A running `quiltora preview`; stop() ends it with SIGTERM."""

    def __init__(self, exe, args, folder):
        self.process = subprocess.Popen([exe, "preview", "--port", "0", *args], cwd=folder,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 30)
        line = self.process.stdout.readline() if ready else ""
        match = re.search(r"http://\S+/\?key=[0-9a-f]+", line)
        if not match:
            self.stop()
            raise RuntimeError("the preview did not start: " + line + self.process.stderr.read())
        self.url = match.group(0)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def chromium(user_data, width=1500, height=950):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--disable-quic", "--disable-default-apps",
                 "--user-data-dir=" + user_data, "--window-size=%d,%d" % (width, height)]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to run as root otherwise
    options.add_experimental_option("prefs", {"download.default_directory": user_data + "/downloads"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Session:
    """The preview and the browser on its page, in a folder of their own."""

    def __init__(self, exe, args, width=1500, height=950):
        self.exe = exe
        self.folder = tempfile.mkdtemp(prefix="quiltora-browser-")
        self.preview = None
        self.driver = None
        try:
            self.preview = Preview(exe, args, os.getcwd())
            self.driver = chromium(os.path.join(self.folder, "chromium"), width, height)
            self.driver.set_script_timeout(120)
            self.driver.get(self.preview.url)
            self.wait(lambda d: d.execute_script("return document.body.dataset.ready === '1'"), 60)
        except BaseException:
            self.close()
            raise

    def wait(self, condition, seconds=60):
        return WebDriverWait(self.driver, seconds, poll_frequency=0.02).until(condition)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def close(self):
        status = None
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self.preview is not None:
            status = self.preview.stop()
            self.preview = None
        shutil.rmtree(self.folder, ignore_errors=True)
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def stop_on_signals(sessions):
    """SIGTERM or SIGHUP (timeout's, a closed terminal's) end the sessions first."""
    def handler(number, _frame):
        for s in sessions:
            s.close()
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, handler)


def read_ppm(path):
    """Width, height and RGB bytes of a binary PPM, as the command writes it."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError(path + " is not an 8-bit binary PPM")
    return int(fields[1]), int(fields[2]), data[at + 1:]


def canvas_pixels(session):
    """The view's pixels as the page drew them: width, height and RGBA bytes."""
    result = session.js("""
        const view = document.getElementById('view');
        const data = view.getContext('2d').getImageData(0, 0, view.width, view.height).data;
        let text = '';
        for (let i = 0; i < data.length; i += 32768) text += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
        return [view.width, view.height, btoa(text)];""")
    import base64
    return result[0], result[1], base64.b64decode(result[2])


def wait_for_full_frame(session, seconds=60):
    """Until nothing is pending and the frame on view is at full resolution."""
    session.wait(lambda d: d.execute_script(
        "const p = window.quiltoraPreview; return !p.busy && !p.pending && !p.resting && !p.full && p.drawn"
        " && p.drawn.downsample === 1 && p.drawn.width === p.width && p.drawn.frame === p.frame"), seconds)


def json_of(text):
    return json.loads(text)
