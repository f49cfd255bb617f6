"""The page at / in a real browser (Debian's chromium, headless, through chromedriver), one
browser for all cases, a fresh tab for each:
- the greeting, lines sent with Enter, their answers, a command, BYE, and a new
  conversation from the control BYE leaves; a taught answer that is HTML shows as its
  characters and runs nothing; the answers match the same lines through the API;
- 50 turns at 1024x768, then 1920x1080 and 500x900: the prompt in the window, the latest
  answer above it, no sideways scrolling, the commands on one line; a screenshot at each
  size is kept in the build folder's artifacts/;
- the line takes only the characters the conversation takes, typed or pasted, up to 150;
- with a token file: the token asked for, kept in the tab's session storage alone and
  sent as the bearer token;
- a page closed ends its conversation.
Every request the page sends is checked in the browser's own network log: JSON, to
duvod's own address."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from duvod_harness import BIN, DEADLINE, SOURCE, FolderTest, corpus_lines, fresh_base, program

MARKUP = "<img src=x onerror=alert(1)>"
GREETING = "HI THERE!  I'M DUVO!"
COMMANDS = ["BYE", "LINK", "LEARN", "NOLEARN", "PRINT", "NOPRINT"]
SIZES = [(1024, 768), (1920, 1080), (500, 900)]
ARTIFACTS = os.path.join(os.path.dirname(BIN.rstrip("/")) if BIN else tempfile.gettempdir(),
                         "artifacts")


def line_characters():
    """The characters a typed line may hold, as the console's own source has them."""
    with open(os.path.join(SOURCE, "console", "typed_line.h"), encoding="utf-8") as f:
        found = re.search(r'line_characters\s*=\s*"((?:[^"\\]|\\.)*)"', f.read())
    return found.group(1)


def line_characters_in_order():
    return "".join(chr(c) for c in range(32, 127) if chr(c) in line_characters())


def browser(profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def base_with_markup(folder, directory):
    """A base where the answer to "Show me the markup" is MARKUP: typing drops < = >, so
    the phrase is put in through an export edited and imported."""
    taught = folder.sub("taught")
    fresh_base(taught)
    with open(os.path.join(taught, "lines"), "w") as f:
        f.write("Show me the markup\n<img src=x onerror=alert(1)>\n")
    subprocess.run([program("duvokb"), "teach", "lines", "tst"], cwd=taught, check=True,
                   stdout=subprocess.DEVNULL)
    exported = subprocess.run([program("duvokb"), "export", "tst"], cwd=taught, check=True,
                              stdout=subprocess.PIPE).stdout.decode()
    typed_markup = '"text":"img srcx onerroralert(1)"'
    assert typed_markup in exported
    with open(os.path.join(folder.path, "markup.jsonl"), "w") as f:
        f.write(exported.replace(typed_markup, '"text":"%s"' % MARKUP))
    subprocess.run([program("duvokb"), "import", os.path.join(folder.path, "markup.jsonl"), "tst"],
                   cwd=directory, check=True, stdout=subprocess.DEVNULL)


class Page(FolderTest):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.mkdtemp(prefix="duvod-browser-")
        cls.driver = browser(cls.profile)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.driver.switch_to.new_window("tab")
        for handle in self.driver.window_handles[:-1]:
            self.driver.switch_to.window(handle)
            self.driver.close()
        self.driver.switch_to.window(self.driver.window_handles[0])
        self.view(*SIZES[0])
        self.driver.get_log("browser")
        self.driver.get_log("performance")

    def tearDown(self):
        # Away from the page while its duvod still runs, whose conversation then ends.
        self.driver.get("about:blank")
        super().tearDown()

    # What the browser shows and does.

    def view(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def until(self, condition, message=""):
        return WebDriverWait(self.driver, DEADLINE, poll_frequency=0.02).until(
            lambda d: condition(), message)

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def element(self, name):
        return self.driver.find_element(By.ID, name)

    def rows(self, kind):
        return self.js("return [...document.querySelectorAll('#transcript .' + arguments[0])]"
                       ".map(row => row.textContent)", kind)

    def open_page(self, server):
        self.driver.get(server.url)
        self.until(lambda: self.rows("answer") == [GREETING], "the greeting")

    def type_line(self, line):
        before = len(self.rows("answer"))
        self.element("line").send_keys(line + Keys.ENTER)
        self.until(lambda: len(self.rows("answer")) > before, "the answer to " + line)

    def open_conversations(self, server, token=None):
        headers = {"Authorization": "Bearer " + token} if token else None
        return server.request("GET", "/v1/base", headers=headers)[2]["conversations"]

    def requests_sent(self):
        """The page's requests to the API since the last call, from the network log."""
        sent = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                request = message["params"]["request"]
                if "/v1/" in request["url"]:
                    sent.append(request)
        return sent

    def assert_requests_are_duvods(self, server, sent, token=None):
        self.assertTrue(sent)
        for request in sent:
            self.assertTrue(request["url"].startswith(server.url), request["url"])
            self.assertEqual(request["headers"].get("Content-Type"), "application/json", request)
            self.assertEqual(request["headers"].get("Authorization"),
                             None if token is None else "Bearer " + token, request["url"])

    def assert_no_errors(self, but=None):
        """No script refused by the page's policy, no error (but those that hold `but`)."""
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and
                          not (but and but in e["message"])], [])

    def layout(self):
        return self.js("""
            const page = document.documentElement;
            const box = e => e.getBoundingClientRect();
            const answers = document.querySelectorAll('#transcript .answer');
            const commands = document.getElementById('commands');
            const said = [...document.querySelectorAll('#transcript .said')];
            const longest = said.reduce(
              (a, b) => a.textContent.length >= b.textContent.length ? a : b);
            return {
              height: window.innerHeight, width: page.clientWidth,
              scroll_width: page.scrollWidth,
              line: box(document.getElementById('line')),
              desk: box(document.getElementById('desk')),
              last_answer: box(answers[answers.length - 1]),
              row_height: parseFloat(
                getComputedStyle(document.getElementById('screen')).lineHeight),
              commands: box(commands), commands_cut: commands.scrollWidth > commands.clientWidth,
              commands_text: commands.textContent,
              longest_said: box(longest), longest_said_length: longest.textContent.length,
            };""")

    def latest_in_view(self):
        """The prompt inside the window, the latest answer whole above it."""
        got = self.layout()
        line, answer = got["line"], got["last_answer"]
        return (line["height"] > 0 and line["top"] >= 0 and line["bottom"] <= got["height"] and
                answer["top"] >= 0 and answer["bottom"] <= got["desk"]["top"] + 1)

    def paste(self, text):
        """text through the browser's clipboard into the line, as Ctrl+V puts it."""
        self.js("""const source = document.createElement('textarea');
                   source.id = 'clipboard-source'; source.value = arguments[0];
                   document.body.appendChild(source); source.select();""", text)
        self.element("clipboard-source").send_keys(Keys.CONTROL, "c")
        self.js("document.getElementById('clipboard-source').remove();"
                "document.getElementById('line').focus();")
        self.element("line").send_keys(Keys.CONTROL, "v")

    def line_value(self):
        return self.element("line").get_attribute("value")

    # The cases.

    def test_a_conversation_on_the_page(self):
        served, reference = self.folder.sub("served"), self.folder.sub("reference")
        base_with_markup(self.folder, served)
        shutil.copytree(served, reference, dirs_exist_ok=True)
        server = self.serve(served, "--seed", "11")
        self.open_page(server)
        self.assertEqual(self.open_conversations(server), 1)

        lines = ["Hello", "LINK"]
        for line in lines:
            self.type_line(line)
        # The taught answer comes among the answers to the line it followed.
        for _ in range(20):
            lines.append("Show me the markup")
            self.type_line(lines[-1])
            if self.rows("answer")[-1] == MARKUP:
                break
        self.assertEqual(self.rows("answer")[-1], MARKUP)  # its characters, as text
        lines += ["How are you?", "q" * 200]
        for line in lines[-2:]:
            self.type_line(line)
        self.assertEqual(self.rows("said"), lines[:-1] + ["q" * 150])
        answers = self.rows("answer")[1:]
        self.assertEqual(answers[1], "")  # a command answers nothing
        # No markup was made of it and nothing ran.
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#transcript *:not(div)"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

        self.type_line("BYE")
        self.assertEqual(self.rows("answer")[-1], "BYE.....")
        self.assertFalse(self.element("line").is_enabled())
        self.assertEqual(self.open_conversations(server), 0)
        # BYE leaves a new conversation one Enter away.
        self.until(lambda: self.driver.switch_to.active_element ==
                   self.element("new-conversation"), "the new conversation control")
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.until(lambda: self.rows("answer") == [GREETING], "a new greeting")
        self.assertEqual(self.rows("said"), [])
        self.assertTrue(self.element("line").is_displayed())
        self.assertEqual(self.open_conversations(server), 1)
        self.type_line("Hello again")
        self.assert_requests_are_duvods(server, self.requests_sent())
        self.assert_no_errors()
        self.assertEqual(server.stop(), 0)

        # The same lines through the API on a copy of the base, with the same seed.
        again = self.serve(reference, "--seed", "11")
        conversation = again.start()
        expected = [again.say(conversation, line[:150])["answer"] for line in lines + ["BYE"]]
        self.assertEqual(answers + ["BYE....."], expected)

    def test_fifty_turns_at_three_sizes(self):
        served = self.folder.sub("served")
        fresh_base(served)
        corpus = os.path.join(SOURCE, "tests", "data", "corpus", "conversations-excerpt.txt")
        subprocess.run([program("duvokb"), "teach", corpus, "tst"], cwd=served, check=True,
                       stdout=subprocess.DEVNULL)
        server = self.serve(served, "--seed", "5")
        self.open_page(server)
        long_line = ("What do you think of a line that goes on and on " * 4)[:150]
        lines = corpus_lines(49)
        lines.insert(10, long_line)
        for number, line in enumerate(lines, 1):
            self.type_line(line)
            self.assertTrue(self.latest_in_view(), "turn %d: %s" % (number, self.layout()))
        os.makedirs(ARTIFACTS, exist_ok=True)
        for width, height in SIZES:
            size = "%dx%d" % (width, height)
            # A window made larger or smaller still shows the latest turn and the prompt,
            # also when the line has no focus to hold the window's end in place.
            self.js("document.activeElement.blur()")
            self.view(width, height)
            self.until(self.latest_in_view, "the latest turn in view at " + size)
            self.type_line("And at %s?" % size)
            self.until(self.latest_in_view, "the next turn in view at " + size)
            got = self.layout()
            self.assertEqual(got["height"], height)
            self.assertLessEqual(got["scroll_width"], got["width"], size)  # no sideways scroll
            self.assertLessEqual(got["commands"]["height"], 1.5 * got["row_height"], size)
            self.assertFalse(got["commands_cut"], size)
            self.assertEqual(got["commands_text"].split()[1:], COMMANDS, size)
            # The longest line wraps inside the window: all of it from its first character.
            said = got["longest_said"]
            self.assertEqual(got["longest_said_length"], 150)
            self.assertGreaterEqual(said["left"], 0, size)
            self.assertLessEqual(said["right"], got["width"], size)
            # At most 80 characters to a row, fewer where the window is narrower.
            rows = 3 if width == 500 else 2
            self.assertGreaterEqual(said["height"], rows * got["row_height"], size)
            self.assertTrue(self.driver.save_screenshot(
                os.path.join(ARTIFACTS, "page-%s.png" % size)), size)
        self.assert_requests_are_duvods(server, self.requests_sent())
        self.assert_no_errors()

    def test_the_line_takes_what_the_conversation_takes(self):
        served = self.folder.sub("served")
        fresh_base(served)
        server = self.serve(served)
        self.open_page(server)
        # Every character of the keyboard, in order, and some that are not on it.
        every = "".join(chr(c) for c in range(32, 127)) + "üéÉßñ«»“”€¿١٢٣　"
        self.element("line").send_keys(every)
        self.until(lambda: self.line_value() == line_characters_in_order(), "the typed characters")
        # A character refused between others leaves the caret where it was.
        self.js("const line = document.getElementById('line'); line.value = 'abc';"
                "line.setSelectionRange(1, 1);")
        self.element("line").send_keys("üx")
        self.until(lambda: self.line_value() == "axbc", "a refused character inside the line")

        cases = [
            # (already in the line, caret at, pasted, the line after it)
            ("", 0, 'Ça va? "Oui", 😀 ١٢٣ très bien!\nNext', "a va? Oui,   trs bien!Next"),
            ("start end", 6, "é" * 300 + "middle ", "start middle end"),
            ("ab", 1, "x" * 149 + "yz", "a" + "x" * 148 + "b"),
            ("k" * 149, 75, "more", "k" * 75 + "m" + "k" * 74),
        ]
        for before, caret, pasted, after in cases:
            self.js("const line = document.getElementById('line'); line.value = arguments[0];"
                    "line.focus(); line.setSelectionRange(arguments[1], arguments[1]);",
                    before, caret)
            self.paste(pasted)
            self.until(lambda: self.line_value() == after, "%r pasted into %r" % (pasted, before))
        typed_with_marks = 'Grüße, "Bob" - 42 ¿sí?'
        self.js("document.getElementById('line').value = '';")
        self.type_line(typed_with_marks)
        self.assertEqual(self.rows("said"), ["Gre, Bob - 42 s?"])
        self.assert_no_errors()

    def test_a_token_is_asked_for_and_kept_in_the_tab(self):
        token = "a-token-for-the-page"
        token_file = os.path.join(self.folder.path, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        served = self.folder.sub("served")
        fresh_base(served)
        server = self.serve(served, "--token-file", token_file)
        self.driver.get(server.url)
        self.until(lambda: self.element("token-value").is_displayed(), "the token field")
        self.assertFalse(self.element("line").is_displayed())
        self.assertEqual(self.rows("answer"), [])

        self.element("token-value").send_keys("not-the-token" + Keys.ENTER)
        self.until(lambda: "did not take" in self.element("status").text, "the token refused")
        self.assertTrue(self.element("token-value").is_displayed())
        self.assertIsNone(self.js("return sessionStorage.getItem('duvod-token')"))
        self.requests_sent()

        self.element("token-value").send_keys(token + Keys.ENTER)
        self.until(lambda: self.rows("answer") == [GREETING], "the greeting")
        self.type_line("Hello")
        self.assertEqual(self.js("return [sessionStorage.getItem('duvod-token'), "
                                 "localStorage.length, document.cookie]"), [token, 0, ""])
        self.assertNotIn(token, self.driver.current_url)
        self.assert_requests_are_duvods(server, self.requests_sent(), token)

        # The page's leaving ends its conversation, with the token.
        self.js("window.dispatchEvent(new PageTransitionEvent('pagehide'))")
        self.until(lambda: self.element("new-conversation").is_displayed(), "the ended page")
        self.until(lambda: self.open_conversations(server, token) == 0,
                   "the conversation ended")
        self.assert_requests_are_duvods(server, self.requests_sent(), token)

        # The same tab keeps it; a new tab asks again.
        self.driver.refresh()
        self.until(lambda: self.rows("answer") == [GREETING], "the greeting after a reload")
        self.assertFalse(self.element("token-value").is_displayed())
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.driver.get(server.url)
        self.until(lambda: self.element("token-value").is_displayed(), "the token field")
        self.assertIsNone(self.js("return sessionStorage.getItem('duvod-token')"))
        self.driver.close()
        self.driver.switch_to.window(page)
        self.assert_no_errors(but="responded with a status of 401 (Unauthorized)")

    def test_a_page_closed_ends_its_conversation(self):
        token_file = os.path.join(self.folder.path, "token")
        with open(token_file, "w") as f:
            f.write("closing\n")
        served = self.folder.sub("served")
        fresh_base(served)
        server = self.serve(served, "--token-file", token_file)
        self.driver.get(server.url)
        self.until(lambda: self.element("token-value").is_displayed(), "the token field")
        self.element("token-value").send_keys("closing" + Keys.ENTER)
        self.until(lambda: self.rows("answer") == [GREETING], "the greeting")
        self.type_line("Goodbye soon")
        self.assertEqual(self.open_conversations(server, "closing"), 1)
        page = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        other = self.driver.current_window_handle
        self.driver.switch_to.window(page)
        self.driver.close()
        self.driver.switch_to.window(other)
        self.until(lambda: self.open_conversations(server, "closing") == 0,
                   "the closed page's conversation")


if __name__ == "__main__":
    unittest.main()
