#!/usr/bin/python3
"""The preview's page as the README shows it, saved as a PNG:

  /usr/bin/python3 tests/browser/preview_screenshot.py build/bin/quiltora docs/preview.png [preview options]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import preview_harness as harness  # noqa: E402


def main():
    exe, output, args = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]
    sessions = []
    harness.stop_on_signals(sessions)
    with harness.Session(exe, args, width=1400, height=820) as session:
        sessions.append(session)
        harness.wait_for_settled(session)
        session.driver.save_screenshot(output)


if __name__ == "__main__":
    main()
