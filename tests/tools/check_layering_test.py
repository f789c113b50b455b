#!/usr/bin/env python3
"""The layering check fails on each kind of wrong include and passes a layered tree."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-layering.py"


def run_check(files):
    """Writes files ({"config/a.cpp": text}) under a fresh src/ and runs the check on it."""
    with tempfile.TemporaryDirectory() as temp:
        src = pathlib.Path(temp) / "src"
        for name, text in files.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout


# A small layered tree every case starts from.
LAYERED = {
    "base/text.h": "#pragma once\n#include <string>\n",
    "base/unique_handle_win.h": "#pragma once\n#include <windows.h>\n",
    "base/file_io_win.cpp": '#include <windows.h>\n#include "base/unique_handle_win.h"\n',
    "trust/strict_json.cpp": '#include "base/text.h"\n',
    "config/launcher_config.cpp": '#include "trust/strict_json.h"\n#include "base/text.h"\n',
    "install/install_state.cpp": '#include "trust/strict_json.h"\n',
    "net/download_rules.cpp": '#include "config/launcher_config.h"\n',
    "update/update_operation.cpp": '#include "install/install_state.h"\n',
    "app/page/page_sink.h": '#pragma once\n#include "trust/strict_json.h"\n',
    "app/page/page_server_win.cpp": '#include "app/page/page_sink.h"\n#include "app/page/webview_bridge_js.h"\n',
    "app/flows/update_check.cpp": '#include "app/page/page_sink.h"\n#include "net/download_rules.h"\n'
                                  '#include "update/update_operation.h"\n',
    "app/host/launcher_app_win.cpp": '#include "app/flows/update_check.h"\n#include "app/page/page_sink.h"\n'
                                     '#include <nlohmann/json.hpp>\n',
    "launcher/main_win.cpp": '#include "app/host/launcher_app_win.h"\n',
    "updater/main.cpp": '#include "update/update_operation.h"\n',
}


class LayeringCheckTest(unittest.TestCase):
    def test_a_layered_tree_passes(self):
        code, out = run_check(LAYERED)
        self.assertEqual(code, 0, out)

    def test_each_wrong_include_fails_with_its_place(self):
        cases = [
            ("upward", "base/text.cpp", '#include "config/launcher_config.h"\n', "a folder above 'base'"),
            ("upward by one", "trust/manifest_cache.cpp", '// x\n#include "install/install_store.h"\n',
             "src/trust/manifest_cache.cpp:2"),
            ("sideways", "net/verified_download.cpp", '#include "update/update_workspace.h"\n',
             "a folder beside 'net'"),
            ("program to program", "doctor/main.cpp", '#include "updater/update_program.h"\n',
             "a folder beside 'doctor'"),
            ("unknown folder", "plugins/x.cpp", '#include "base/text.h"\n', "no place in the layer order"),
            ("include of an unknown folder", "app/flows/y.cpp", '#include "plugins/x.h"\n',
             "a folder with no layer"),
            ("nested folder", "net/rules/z.cpp", '#include "base/text.h"\n', "not below it"),
            # app's own layers: page below flows below host.
            ("flows to host", "app/flows/start_game.cpp", '#include "app/host/launcher_app_win.h"\n',
             "a layer above 'app/flows'"),
            ("page to flows", "app/page/page_replay.cpp", '#include "app/flows/update_check.h"\n',
             "a layer above 'app/page'"),
            ("app file outside its layers", "app/verify_game.cpp", '#include "base/text.h"\n',
             "live in one of its layers"),
            ("app file in an unknown layer", "app/dialogs/box_win.cpp", '#include "base/text.h"\n',
             "live in one of its layers"),
            ("app file below a layer", "app/host/parts/box_win.cpp", '#include "base/text.h"\n',
             "live in one of its layers"),
            ("include of app without its layer", "launcher/start_win.cpp", '#include "app/launcher_app_win.h"\n',
             "names no layer of 'app'"),
            ("include of an unknown app layer", "app/host/x_win.cpp", '#include "app/dialogs/box_win.h"\n',
             "names no layer of 'app'"),
            ("pure page file with windows.h", "app/page/page_http.cpp", '#include <winsock2.h>\n',
             "must end in _win"),
            ("windows.h without the suffix", "install/game_process.cpp", '#include <windows.h>\n',
             "must end in _win"),
            ("a _win header without the suffix", "net/transport.cpp", '#include "base/unique_handle_win.h"\n',
             "must end in _win"),
        ]
        for name, path, text, expected in cases:
            with self.subTest(name):
                tree = dict(LAYERED)
                if name == "include of an unknown folder":
                    tree["plugins/x.h"] = "#pragma once\n"
                tree[path] = text
                code, out = run_check(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
