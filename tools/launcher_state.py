#!/usr/bin/env python3
"""Record a launcher package's files as the launcher's own build.

    launcher_state.py PACKAGE_DIR VERSION

Writes PACKAGE_DIR/.launcher-update/state.json, the state file of the
launcher's build launcher-VERSION in the form the update program writes it
after an update of the launcher: the files a launcher release of this
package carries (make-release.py --launcher-package), with size and
SHA-256. Its first update then replaces exactly these and removes those the
new build no longer has; nothing else in the player's folder is touched.
"""
import os
import sys

from release_files import launcher_state_json


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    package, version = sys.argv[1:3]
    try:
        state = launcher_state_json(package, version)
    except (OSError, ValueError) as problem:
        print(f"refused: {problem}", file=sys.stderr)
        return 1
    folder = os.path.join(package, ".launcher-update")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "state.json"), "w", encoding="utf-8") as f:
        f.write(state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
