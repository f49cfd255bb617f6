"""The documents against the programs: every option that a program's --help names is in
its manual page, every duvokb command in duvokb(1) and in the user's guide; and what
./run does once the programs are built (scripts/start_default_base): a new default base
is taught the starter transcript, saying so in one line, and a base that is there is
never taught again or changed. The programs' folder comes from CTest (DUVO_BIN_DIR)."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("DUVO_BIN_DIR", "")
SOURCE = os.environ.get("DUVO_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
DEADLINE = 120  # seconds, under a loaded machine
PROGRAMS = ("duvo", "duvoinit", "duvokb", "duvod")
DUVOKB_COMMANDS = ("check", "show", "dot", "teach", "export", "import", "rebuild", "forget",
                   "merge")


def page_text(program):
    """The manual page's source with roff's hyphens and font changes as the reader sees them."""
    with open(os.path.join(SOURCE, "docs", program + ".1"), encoding="utf-8") as f:
        text = f.read()
    text = text.replace("\\-", "-").replace("\\c", "").replace("\\&", "")
    return re.sub(r"\\f[BIRP]", "", text)


def options_of_help(text):
    """Every option the help names: --word and -x, in its option lines and its examples."""
    found = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))
    found |= set(re.findall(r"(?<![\w-])(-[a-zA-Z])(?![\w-])", text))
    return found


def named(option, text):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


class ManualPagesNameWhatTheProgramsTake(unittest.TestCase):
    def test_every_option_of_the_help_is_in_the_manual_page(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                path = os.path.join(BIN, program)
                if not os.path.exists(path):
                    self.skipTest(program + " is not built")
                done = subprocess.run([path, "--help"], stdout=subprocess.PIPE,
                                      stdin=subprocess.DEVNULL, timeout=DEADLINE)
                self.assertEqual(done.returncode, 0)
                help_text = done.stdout.decode()
                options = options_of_help(help_text)
                self.assertIn("--help", options)
                page = page_text(program)
                missing = sorted(o for o in options if not named(o, page))
                self.assertEqual(missing, [], "%s(1) does not name them" % program)

    def test_every_duvokb_command_is_in_its_page_its_help_and_the_guide(self):
        done = subprocess.run([os.path.join(BIN, "duvokb"), "--help"], stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=DEADLINE)
        help_text = done.stdout.decode()
        page = page_text("duvokb")
        with open(os.path.join(SOURCE, "docs", "DUVO.DOC"), encoding="ascii") as f:
            guide = f.read()
        quick_reference = guide[guide.rindex("QUICK REFERENCE"):]
        for command in DUVOKB_COMMANDS:
            with self.subTest(command=command):
                self.assertRegex(help_text, r"(?m)^  " + command + r"\b")
                self.assertRegex(page, r"(?m)^\.B duvokb " + command + r"\b")
                self.assertRegex(quick_reference, r"duvokb " + command + r"\b")

    def test_each_page_names_the_other_programs_in_see_also(self):
        for program in PROGRAMS:
            see_also = page_text(program).split(".SH SEE ALSO", 1)[1]
            for other in PROGRAMS:
                if other != program:
                    self.assertIn(".BR %s (1)" % other, see_also, program)


class StartDefaultBase(unittest.TestCase):
    """scripts/start_default_base, which ./run starts once it has built the programs."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="duvo-run-")
        self.data = os.path.join(self.home, ".local", "share", "duvo")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, lines, *arguments):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        return subprocess.run(
            [os.path.join(SOURCE, "scripts", "start_default_base"), BIN] + list(arguments),
            input="".join(line + "\n" for line in lines).encode(), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=env, timeout=DEADLINE)

    def counters(self, extension=""):
        name = "DUVO4" + ("." + extension if extension else "")
        with open(os.path.join(self.data, name), encoding="ascii") as f:
            return [int(n) for n in f.read().split()]

    def record_files(self, extension=""):
        out = {}
        for n in (1, 2, 3):
            name = "DUVO%d%s" % (n, "." + extension if extension else "")
            with open(os.path.join(self.data, name), "rb") as f:
                out[name] = f.read()
        return out

    def test_a_new_base_is_taught_the_starter_once_and_never_again(self):
        first = self.start(["Hello there.", "BYE"])
        self.assertEqual(first.returncode, 0, first.stderr)
        told = first.stderr.decode().splitlines()
        self.assertEqual(len(told), 1, told)
        self.assertIn("taught the starter transcript", told[0])
        out = first.stdout.decode().splitlines()
        self.assertEqual(out[0], "HI THERE!  I'M DUVO!")
        self.assertEqual(out[-1], "BYE.....")
        self.assertEqual(len(out), 3, out)
        # The starter's 1,855 phrases, the greeting and the typed line among them.
        phrases = self.counters()[0]
        self.assertGreater(phrases, 1800)

        before = self.record_files()
        again = self.start(["NOLEARN", "Hello there.", "BYE"])
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stderr, b"")
        self.assertEqual(self.record_files(), before)
        self.assertEqual(self.counters()[0], phrases)

    def test_the_argument_names_the_base_that_is_made_and_taught(self):
        done = self.start(["BYE"], "kid")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreater(self.counters("KID")[0], 1800)
        self.assertFalse(os.path.exists(os.path.join(self.data, "DUVO1")))

    def files(self):
        out = {}
        for name in sorted(os.listdir(self.data)):
            with open(os.path.join(self.data, name), "rb") as f:
                out[name] = f.read()
        return out

    def test_a_base_that_lost_a_file_is_left_as_it_is(self):
        self.assertEqual(self.start(["BYE"]).returncode, 0)
        os.remove(os.path.join(self.data, "DUVO3"))
        kept = self.files()
        done = self.start(["Hello", "BYE"])
        self.assertEqual(done.returncode, 3)
        self.assertEqual(done.stdout, b"")
        self.assertIn("DUVO3", done.stderr.decode())
        self.assertNotIn("taught", done.stderr.decode())
        self.assertEqual(self.files(), kept)


if __name__ == "__main__":
    unittest.main()
