#!/usr/bin/env python3
"""The requirements list, its completeness scan and the fresh-machine check
of scripts/install-deps.sh.

    requirements_test.py ROOT
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tests", "requirements"))
import scan_programs  # noqa: E402

REQUIREMENTS = os.path.join(ROOT, "scripts", "requirements.txt")
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps.sh")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


class ShellReading(unittest.TestCase):
    def test_commands_are_found_where_bash_would_run_them(self):
        cases = [
            ("plain and piped", "curl -s x | sha256sum | cut -d' ' -f1\n", {"curl", "sha256sum", "cut"}),
            ("lists", "a1 && b1 || c1; d1 &\n", {"a1", "b1", "c1", "d1"}),
            ("substitution, also inside quotes", 'x=$(e1 y)\necho "now $(f1) `g1`"\n', {"e1", "f1", "g1"}),
            ("prefixes", "sudo -n h1\nexec i1\ntimeout 5 j1\ntaskset -c 0,1 k1\nenv A=1 l1\n",
             {"h1", "i1", "j1", "k1", "l1"}),
            ("array of prefix words", '"${sudo_cmd[@]}" m1 install\n', {"m1"}),
            ("continued line", "n1 \\\n  --flag\n", {"n1"}),
            ("keywords", "if o1; then p1; else q1; fi\nwhile r1; do s1; done\n", {"o1", "p1", "q1", "r1", "s1"}),
            ("absolute path", "/usr/bin/time -f x t1\n", {"/usr/bin/time"}),
            ("a probe for a program", "command -v u1 >/dev/null || exit 1\n", {"u1"}),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = {p for p, _ in scan_programs.shell_programs(text, set())}
                self.assertEqual(found, expected)

    def test_words_that_are_no_commands_are_left_alone(self):
        cases = [
            ("message text", 'echo "the step (see here) failed; press enter"\n'),
            ("comment", "# curl would be wrong here\ntrue # and here: wget\n"),
            ("here-document body", "cat <<'EOF' >/dev/null\nwget x\nEOF\n"),
            ("test operands", '[[ $x == curl || -f y ]] && true\n'),
            ("case labels", 'case $1 in\n  wget) true ;;\n  a|b) true ;;\nesac\n'),
            ("array elements", 'packages=(\n  wget\n  curl2\n)\nlist+=("a (b) c")\n'),
            ("redirections", "true >out.log 2>&1 </dev/null\n"),
            ("variables", '"$build/prog" --x\n$cmd y\n'),
            ("a function of the scripts", "f() { :; }\nf arg\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                found = {p for p, _ in scan_programs.shell_programs(text, {"f"}) if p != "cat"}
                self.assertEqual(found, set())


class OtherLanguages(unittest.TestCase):
    def test_programs_started_from_python_javascript_cpp_and_cmake(self):
        cases = [
            # (split so that the scan of this very file does not take it for a call)
            ("x.py", "subprocess.run" + '(["py1", "-x"])\nsubprocess.run([sys.executable, "a"])\n', {"py1"}),
            ("x.js", "execFileSync('js1', [a]);\nconst b = { executablePath: process.env.X || '/usr/bin/js2' };\n",
             {"js1", "/usr/bin/js2"}),
            ("x_test.cpp", 'const auto p = "/usr/bin/cpp1";\nstd::string s = "exec /usr/bin/cpp2 --x";\n',
             {"/usr/bin/cpp1", "/usr/bin/cpp2"}),
            ("CMakeLists.txt", "add_test(NAME A COMMAND cm1 x)\nadd_test(NAME B COMMAND ${X} y)\n", {"cm1"}),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = {p for p, _ in scan_programs.programs_of(name, text, set())}
                self.assertEqual(found, expected)


class Completeness(unittest.TestCase):
    def run_scan(self, root, requirements):
        return subprocess.run([sys.executable, os.path.join(ROOT, "tests", "requirements", "scan_programs.py"),
                               root, requirements], capture_output=True, text=True)

    def test_the_project_starts_nothing_that_is_not_listed(self):
        result = self.run_scan(ROOT, REQUIREMENTS)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_an_entry_taken_out_of_the_list_is_named(self):
        with open(REQUIREMENTS, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for program in ("xdotool", "winepath", "bc", "/usr/bin/time"):
            with self.subTest(program), tempfile.TemporaryDirectory() as tmp:
                cut = [" ".join(w for w in line.split(" ") if w != program) if not line.startswith("#") else line
                       for line in lines]
                self.assertNotEqual(cut, lines)
                requirements = os.path.join(tmp, "requirements.txt")
                write(requirements, "\n".join(cut))
                result = self.run_scan(ROOT, requirements)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"missing from the requirements: {program} (", result.stdout)

    def test_a_new_program_in_a_script_fails_until_listed_or_justified(self):
        with tempfile.TemporaryDirectory() as tmp:
            write(os.path.join(tmp, "scripts", "new.sh"), "#!/bin/sh\nkaldo-new-tool --go | sort\n")
            requirements = os.path.join(tmp, "requirements.txt")
            for listed, expected in (("coreutils sort\n", 1), ("coreutils sort\nnew kaldo-new-tool\n", 0),
                                     ("coreutils sort\n# not installed: kaldo-new-tool - built by the test\n", 0)):
                with self.subTest(listed):
                    write(requirements, listed)
                    result = self.run_scan(tmp, requirements)
                    self.assertEqual(result.returncode, expected, result.stdout)
                    if expected:
                        self.assertIn("missing from the requirements: kaldo-new-tool (scripts/new.sh:2)",
                                      result.stdout)


class FreshMachineCheck(unittest.TestCase):
    """install-deps.sh against a PATH or a font set that lacks an entry, the
    way a fresh machine lacks it; apt-get is a stand-in that records its
    arguments and, for the package it is told to, provides the program."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        self.bash = shutil.which("bash")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path_without(self, *names):
        """A PATH folder of links to every program on the PATH but the named ones."""
        for folder in os.environ["PATH"].split(":"):
            if not os.path.isdir(folder):
                continue
            for name in os.listdir(folder):
                target = os.path.join(folder, name)
                link = os.path.join(self.bin, name)
                if name in names or os.path.lexists(link) or not os.access(target, os.X_OK):
                    continue
                os.symlink(target, link)

    def fake_apt(self, provides):
        """apt-get that logs its arguments; "install" links PROGRAM into the PATH."""
        log = os.path.join(self.tmp, "apt.log")
        body = f'echo "$*" >>"{log}"\n'
        for program, target in provides.items():
            body += f'[ "$1" = install ] && ln -sf "{target}" "{self.bin}/{program}"\n'
        fake = os.path.join(self.bin, "apt-get")
        if os.path.lexists(fake):
            os.unlink(fake)  # the link to the real one: never written through
        write(fake, "#!/bin/sh\n" + body + "exit 0\n", 0o755)
        return log

    def run_deps(self, *args, env_extra=None):
        env = dict(os.environ, PATH=self.bin)
        env.update(env_extra or {})
        return subprocess.run([self.bash, INSTALL_DEPS, *args], capture_output=True, text=True, env=env)

    def test_a_machine_with_everything_passes_the_check(self):
        self.path_without()
        result = self.run_deps("--check")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_missing_program_is_named_with_its_package_and_installed(self):
        wine = shutil.which("wine")
        self.assertIsNotNone(wine, "this machine should have wine")
        self.path_without("wine")
        result = self.run_deps("--check")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "missing: wine (Debian package wine)\n")

        if os.getuid() != 0:
            self.skipTest("the install step runs apt-get through sudo for a user other than root")
        log = self.fake_apt({})
        result = self.run_deps()
        self.assertEqual(result.returncode, 1)
        self.assertIn("missing: wine (Debian package wine)", result.stderr)
        self.assertIn("install -y -q --no-install-recommends wine", open(log).read())

        self.fake_apt({"wine": wine})
        result = self.run_deps()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("installing: wine", result.stdout)

    def test_a_machine_without_a_chinese_font_is_told_the_font_package(self):
        self.path_without()
        config = os.path.join(self.tmp, "fonts.conf")
        # Only DejaVu, as on a fresh image: no font with Chinese glyphs.
        write(config, f'<?xml version="1.0"?>\n<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir>'
                      f'<cachedir>{self.tmp}/cache</cachedir></fontconfig>\n')
        result = self.run_deps("--check", env_extra={"FONTCONFIG_FILE": config})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "missing: a font with zh glyphs (Debian package fonts-noto-cjk)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
