"""The page at / in a real browser (Debian's chromium, headless, through chromedriver):
the greeting, a line typed and sent with Enter, its answer, a command, BYE; a taught
answer that is HTML shows as its characters and runs nothing. The page's answers are
checked against the same lines through the API on a copy of the base."""
import os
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

from duvod_harness import DEADLINE, FolderTest, fresh_base, program

MARKUP = "<img src=x onerror=alert(1)>"


def browser(profile):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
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
    typed = '"text":"img srcx onerroralert(1)"'
    assert typed in exported
    with open(os.path.join(folder.path, "markup.jsonl"), "w") as f:
        f.write(exported.replace(typed, '"text":"%s"' % MARKUP))
    subprocess.run([program("duvokb"), "import", os.path.join(folder.path, "markup.jsonl"), "tst"],
                   cwd=directory, check=True, stdout=subprocess.DEVNULL)


class Page(FolderTest):
    def setUp(self):
        super().setUp()
        self.profile = tempfile.mkdtemp(prefix="duvod-browser-")
        self.driver = browser(self.profile)

    def tearDown(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)
        super().tearDown()

    def rows(self, kind):
        return [e.get_attribute("textContent")
                for e in self.driver.find_elements(By.CSS_SELECTOR, "#transcript ." + kind)]

    def type_line(self, line):
        before = len(self.rows("answer"))
        self.driver.find_element(By.ID, "line").send_keys(line + Keys.ENTER)
        WebDriverWait(self.driver, DEADLINE).until(lambda d: len(self.rows("answer")) > before)

    def test_a_conversation_on_the_page(self):
        served, reference = self.folder.sub("served"), self.folder.sub("reference")
        base_with_markup(self.folder, served)
        shutil.copytree(served, reference, dirs_exist_ok=True)
        server = self.serve(served, "--seed", "11")
        self.driver.get(server.url)
        WebDriverWait(self.driver, DEADLINE).until(lambda d: self.rows("answer"))
        self.assertEqual(self.rows("answer"), ["HI THERE!  I'M DUVO!"])
        self.assertEqual(server.request("GET", "/v1/base")[2]["conversations"], 1)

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

        # The page ran within its policy: no script refused, no error.
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])

        self.type_line("BYE")
        self.assertEqual(self.rows("answer")[-1], "BYE.....")
        self.assertFalse(self.driver.find_element(By.ID, "line").is_enabled())
        self.assertEqual(server.request("GET", "/v1/base")[2]["conversations"], 0)
        self.assertEqual(server.stop(), 0)

        # The same lines through the API on a copy of the base, with the same seed.
        again = self.serve(reference, "--seed", "11")
        conversation = again.start()
        expected = [again.say(conversation, line[:150])["answer"] for line in lines + ["BYE"]]
        self.assertEqual(answers + ["BYE....."], expected)


if __name__ == "__main__":
    unittest.main()
